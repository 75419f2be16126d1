// The two relay pumps of the native host. Each runs on a thread of its own; the first to end, for
// whatever reason, ends the relay, and the other is abandoned where it stands.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "kovra/base/json.hpp"
#include "native_host.hpp"

namespace kovra::native_host {
namespace {

// A one-shot latch between the pumps and relay(). The flag is never reset, so a pump that ends
// before wait() is called still releases it, and a second done() changes nothing.
class FirstEnd {
 public:
  void done() {
    std::lock_guard guard(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return ended_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

// Loops because one read may return fewer bytes than asked. End of input partway through fails
// just as a read error does, so a truncated frame is never passed on.
bool read_exact(int fd, char* into, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    const ssize_t got = ::read(fd, into + have, size - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

// One line of at most kMaxMessage bytes (line feed included) from the runtime; an unterminated
// last line before the end of input counts as a line. None ends the pump.
std::optional<std::string> next_line(int socket, std::string& buffer) {
  std::size_t scanned = 0;
  for (;;) {
    const auto end = buffer.find('\n', scanned);
    if (end != std::string::npos) {
      // The limit counts the line feed: one at index 1,048,575 makes a line of exactly 1,048,576
      // bytes and passes, one at the next index ends the pump.
      if (end + 1 > kMaxMessage) return std::nullopt;
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    if (buffer.size() > kMaxMessage) return std::nullopt;
    // Nothing buffered so far holds a line feed, so the next search starts at the new bytes.
    scanned = buffer.size();
    char chunk[65536];
    const ssize_t got = ::read(socket, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) {
      if (buffer.empty()) return std::nullopt;
      return std::exchange(buffer, std::string());
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

void runtime_to_browser(int socket, std::string buffer) {
  for (;;) {
    auto line = next_line(socket, buffer);
    if (!line) return;
    auto value = json::parse(*line);
    if (!value) return;
    if (!write_message(STDOUT_FILENO, json::to_string(*value))) return;
  }
}

void browser_to_runtime(int socket, const std::string& readiness_id) {
  std::string message;
  for (;;) {
    std::uint32_t length = 0;
    if (!read_exact(STDIN_FILENO, reinterpret_cast<char*>(&length), sizeof length)) return;
    // Checked before the resize, so that the length prefix alone cannot demand a larger buffer.
    if (length == 0 || length > kMaxMessage) return;
    message.resize(length);
    if (!read_exact(STDIN_FILENO, message.data(), length)) return;
    auto value = json::parse(message);
    if (!value) return;
    if (const auto* object = value->if_object()) {
      const json::Value* id = object->if_contains("id");
      // The status request announced under this id did not come from the runtime, so a message
      // bearing it is dropped here and relaying goes on.
      if (id != nullptr && id->is_string() && std::string_view(id->get_string()) == readiness_id) continue;
    }
    std::string line = json::to_string(*value);
    line.push_back('\n');
    if (!fd::write_all(socket, line)) return;
  }
}

}  // namespace

bool write_message(int fd, std::string_view json_text) {
  // For "{}" the frame is six bytes: the length 2 in four bytes, then the text.
  const auto length = static_cast<std::uint32_t>(json_text.size());
  std::string frame(sizeof length, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  frame.append(json_text);
  return static_cast<bool>(fd::write_all(fd, frame));
}

void relay(Link& link, const std::string& readiness_id) {
  // Shared, because relay() returns while the other detached pump may still run and call done()
  // later. The pumps hold only the descriptor's number, so the caller must keep link alive until
  // the process ends.
  auto first_end = std::make_shared<FirstEnd>();
  const int socket = link.socket.get();
  std::thread inbound([first_end, socket, buffer = std::move(link.pending)]() mutable {
    runtime_to_browser(socket, std::move(buffer));
    first_end->done();
  });
  std::thread outbound([first_end, socket, readiness_id] {
    browser_to_runtime(socket, readiness_id);
    first_end->done();
  });
  inbound.detach();
  outbound.detach();
  first_end->wait();
  ::shutdown(socket, SHUT_WR);
}

}  // namespace kovra::native_host
