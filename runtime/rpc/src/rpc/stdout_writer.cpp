// The process-wide stdout lock and the device-event tap.

#include "kovra/runtime/rpc/stdout_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/rpc/envelope.hpp"

namespace kovra::runtime::rpc {
namespace {

// A pipe to the app takes a whole commit's lines at once: with the default 64 KiB the thread that
// delivers them would wait for the app to read nearly all of them.
void widen_pipe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

struct Output {
  Output() { widen_pipe(fd); }
  std::mutex lock;
  int fd = STDOUT_FILENO;
  std::function<void()> on_broken;
  bool fail_builds = false;  // for tests: every line fails to build, as when memory runs out
};

Output& output() {
  static Output instance;
  return instance;
}

struct DeviceTap {
  std::mutex lock;
  DeviceEventSink sink;
};

DeviceTap& device_tap() {
  static DeviceTap instance;
  return instance;
}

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

// The output is gone: nothing more can reach the app.
void broken_output() {
  auto& out = output();
  if (out.on_broken) {
    out.on_broken();
    return;
  }
  std::fputs("Error: standard output is closed\n", stderr);
  logging::flush();
  std::_Exit(kBrokenOutputStatus);
}

// The text of lines being built, in pieces of at most 1 MiB: a long line grows without its text
// being copied into a larger buffer, which would hold it twice at once.
class LineText final : public json::Sink {
 public:
  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (pieces_.empty() || pieces_.back().size() == kPiece) start_piece();
      auto& piece = pieces_.back();
      const std::size_t n = std::min(bytes.size(), kPiece - piece.size());
      piece.append(bytes.data(), n);
      bytes.remove_prefix(n);
    }
  }
  // False when a write failed.
  bool send(int fd) const {
    for (const auto& piece : pieces_) {
      if (!write_all(fd, piece)) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kPiece = 1 << 20;
  void start_piece() {
    pieces_.emplace_back();
    if (pieces_.size() > 1) pieces_.back().reserve(kPiece);
  }
  std::vector<std::string> pieces_;
};

// The lines' whole text, built before the lock is taken: a reply that carries a resource (14 MB of
// base64) keeps no other writer waiting while it is serialized, and a failure while building
// leaves nothing written. Empty when it could not be built.
std::optional<LineText> build(std::span<const json::Value> values) {
  try {
    if (output().fail_builds) throw std::bad_alloc();
    LineText text;
    {
      json::Writer writer(text);
      for (const auto& value : values) {
        writer.value(value);
        writer.raw('\n');
      }
    }
    return text;
  } catch (const std::exception& e) {
    logging::event(logging::Level::error, json::Object{{"event", "stdout_line_unbuilt"}, {"error", e.what()}});
  } catch (...) {
    logging::event(logging::Level::error, json::Object{{"event", "stdout_line_unbuilt"}});
  }
  return std::nullopt;
}

// What a reply answers when its own line cannot be built: INTERNAL_ERROR for its id, a small line
// made before the reply's own (a line that could not be built for lack of memory leaves little to
// make another with). None for a line that answers no request (an event, a call to the app).
std::optional<std::string> answer_of(const json::Value& value) {
  const auto* line = value.if_object();
  if (line == nullptr || line->contains("event")) return std::nullopt;
  const auto* id = line->if_contains("id");
  if (id == nullptr || !id->is_string() || (!line->contains("result") && !line->contains("error"))) return std::nullopt;
  return json::to_string(error_line(id->get_string(), ErrorCode::internal_error, kInternalErrorText)) + "\n";
}

std::vector<std::string> answers_of(std::span<const json::Value> values) {
  std::vector<std::string> out;
  try {
    for (const auto& value : values) {
      if (auto answer = answer_of(value)) out.push_back(std::move(*answer));
    }
  } catch (...) {
    // Not even these could be made: the replies go unanswered, as a line that cannot be built does.
  }
  return out;
}

}  // namespace

void write_lines(std::span<const json::Value> values) {
  for (const auto& value : values) forward_device_event(value);
  const auto answers = answers_of(values);
  const auto text = build(values);
  auto& out = output();
  std::unique_lock held(out.lock);
  if (text) {
    if (!text->send(out.fd)) broken_output();
    return;
  }
  // The lines that could not be built are lost as a failed write is, and the app reads on; but a
  // request whose reply was among them is still answered, so the app never waits on it.
  for (const auto& answer : answers) {
    if (!write_all(out.fd, answer)) broken_output();
  }
}

void write_line(const json::Value& value) { write_lines(std::span<const json::Value>(&value, 1)); }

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
  if (text.size() < 7 || !text.starts_with("device.")) return;
  auto& tap = device_tap();
  std::lock_guard guard(tap.lock);
  if (!tap.sink) return;
  const auto* data = event->get_object().if_contains("data");
  tap.sink(text, data != nullptr ? *data : json::Value(nullptr));
}

void fail_line_builds_for_tests(bool fail) {
  auto& out = output();
  std::lock_guard guard(out.lock);
  out.fail_builds = fail;
}

void redirect_output_for_tests(int fd, std::function<void()> on_broken) {
  auto& out = output();
  std::lock_guard guard(out.lock);
  out.fd = fd < 0 ? STDOUT_FILENO : fd;
  out.on_broken = fd < 0 ? std::function<void()>() : std::move(on_broken);
}

}  // namespace kovra::runtime::rpc
