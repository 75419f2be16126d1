#pragma once
// A loopback TCP listener and connection for tests that stand in for one side of a line-based
// link: bind to a free port on 127.0.0.1, accept, read lines and bytes under time-outs, write.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::testing {

using namespace std::chrono_literals;

class LoopbackConnection {
 public:
  LoopbackConnection() = default;
  explicit LoopbackConnection(int fd) : fd_(fd) {}
  LoopbackConnection(LoopbackConnection&& other) noexcept;
  LoopbackConnection& operator=(LoopbackConnection&& other) noexcept;
  ~LoopbackConnection();

  // Connects to 127.0.0.1:port; an invalid connection when that fails.
  static LoopbackConnection connect(std::uint16_t port);

  bool valid() const { return fd_ >= 0; }
  bool write(std::string_view bytes);
  // The next line without its line feed; none on time-out or end of input.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
  // Exactly `count` bytes; none on time-out or end of input.
  std::optional<std::string> read_bytes(std::size_t count, std::chrono::milliseconds timeout = 10s);
  // Whether the peer ended the connection (end of input) within `timeout`, discarding what comes first.
  bool ended(std::chrono::milliseconds timeout = 10s);
  void shutdown_write();
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  // The next connection; an invalid one when none came within `timeout`.
  LoopbackConnection accept(std::chrono::milliseconds timeout = 10s);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kovra::testing
