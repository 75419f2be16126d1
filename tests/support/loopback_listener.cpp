#include "support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace kovra::testing {
namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int millis_until(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // A negative timeout would make poll wait without limit.
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// The source is left with -1, so just one object closes the descriptor.
LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), eof_(other.eof_) {}

LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept {
  if (this != &other) {
    // Without this the descriptor held so far would leak.
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    eof_ = other.eof_;
  }
  return *this;
}

LoopbackConnection::~LoopbackConnection() { close(); }

LoopbackConnection LoopbackConnection::connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  const auto address = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  return LoopbackConnection(fd);
}

bool LoopbackConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL, writing to a closed connection returns an error instead of raising
    // SIGPIPE, which would end the test program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// False means nothing was added: time ran out, poll was interrupted or the stream ended. Callers
// check eof_ and the clock to tell whether to try again.
bool LoopbackConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  pollfd waiting{fd_, POLLIN, 0};
  const int ready = ::poll(&waiting, 1, millis_until(deadline));
  if (ready <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::read(fd_, chunk, sizeof chunk);
  // A read error counts as the end of the stream, like an orderly close.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Drops the newline but keeps a carriage return before it. On nullopt an unfinished line stays
// buffered for the next call.
std::optional<std::string> LoopbackConnection::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (!fill(deadline) && (eof_ || std::chrono::steady_clock::now() >= deadline)) return std::nullopt;
  }
}

// All or nothing: with 3 of 5 bytes there at the deadline, it answers nullopt and keeps the 3.
std::optional<std::string> LoopbackConnection::read_bytes(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.size() < count) {
    if (!fill(deadline) && (eof_ || std::chrono::steady_clock::now() >= deadline)) return std::nullopt;
  }
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return out;
}

bool LoopbackConnection::ended(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    // Waiting for the end throws away whatever arrives before it.
    buffer_.clear();
    if (!fill(deadline) && !eof_ && std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

void LoopbackConnection::shutdown_write() {
  // The peer sees the end of the stream, while this side can still read its answer.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void LoopbackConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, or the destructor's, do nothing.
  fd_ = -1;
}

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback_address(0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 16) != 0) {
    throw std::runtime_error("loopback listener failed");
  }
  socklen_t size = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
  // Port 0 was asked for, so the real one is known only after getsockname.
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackConnection LoopbackListener::accept(std::chrono::milliseconds timeout) {
  pollfd waiting{fd_, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return {};
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? LoopbackConnection() : LoopbackConnection(fd);
}

}  // namespace kovra::testing
