// The process-wide stdout lock and the device-event tap.

#include "kovra/runtime/rpc/stdout_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <unistd.h>

#include "kovra/runtime/log/runtime_log.hpp"

namespace kovra::runtime::rpc {
namespace {

// `lock` guards both fields and is held for a whole line, so lines from different threads never
// mix.
struct Output {
  std::mutex lock;
  int fd = STDOUT_FILENO;
  std::function<void()> on_broken;
};

Output& output() {
  static Output instance;
  return instance;
}

// Has a lock of its own, so a running sink does not hold up threads that are writing output.
struct DeviceTap {
  std::mutex lock;
  DeviceEventSink sink;
};

DeviceTap& device_tap() {
  static DeviceTap instance;
  return instance;
}

// `write` may take only part of the bytes: if 4 of 10 are written, the loop goes on with the other
// 6. An interrupted call is repeated; any other error gives up.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void write_line(const json::Value& value) {
  forward_device_event(value);
  std::string line = json::to_string(value);
  line.push_back('\n');
  auto& out = output();
  std::lock_guard guard(out.lock);
  if (write_all(out.fd, line)) return;
  // The handler runs with the output lock held, so it must not call `write_line` or
  // `redirect_output_for_tests`, which would lock the same mutex again.
  if (out.on_broken) {
    out.on_broken();
    return;
  }
  std::fputs("Error: standard output is closed\n", stderr);
  // `_Exit` runs no destructors or exit handlers, so the log is flushed by hand first.
  logging::flush();
  std::_Exit(kBrokenOutputStatus);
}

void set_device_event_sink(DeviceEventSink sink) {
  auto& tap = device_tap();
  std::lock_guard guard(tap.lock);
  tap.sink = std::move(sink);
}

void forward_device_event(const json::Value& value) {
  const auto* line = value.if_object();
  if (line == nullptr) return;
  const auto* event = line->if_contains("event");
  if (event == nullptr || !event->is_object()) return;
  const auto* kind = event->get_object().if_contains("kind");
  if (kind == nullptr || !kind->is_string()) return;
  std::string_view text = kind->get_string();
  // The prefix itself has seven characters.
  if (text.size() < 7 || !text.starts_with("device.")) return;
  auto& tap = device_tap();
  std::lock_guard guard(tap.lock);
  if (!tap.sink) return;
  const auto* data = event->get_object().if_contains("data");
  // The sink runs under the tap's lock and must not replace itself or forward a device event from
  // inside. Missing `data` reaches it as null.
  tap.sink(text, data != nullptr ? *data : json::Value(nullptr));
}

void redirect_output_for_tests(int fd, std::function<void()> on_broken) {
  auto& out = output();
  std::lock_guard guard(out.lock);
  // A negative `fd` restores standard output and also clears the handler.
  out.fd = fd < 0 ? STDOUT_FILENO : fd;
  out.on_broken = fd < 0 ? std::function<void()>() : std::move(on_broken);
}

}  // namespace kovra::runtime::rpc
