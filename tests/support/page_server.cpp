// The static page server of the browser tests.

#include "support/page_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovra::testing {

// Listens on a free loopback port and serves from one thread, one connection at a time. serve
// waits on the listening socket and an eventfd; answer reads a request and either replies, or
// hands back its path, upon which serve parks the open connection in stalled_. release_stalled
// runs on the caller's thread and replies to what is parked. lock_ guards targets_, stalled_ and
// released_, which both sides touch; pages_ is read without it, as it does not change once the
// thread runs.
PageServer::PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::listen(fd_, 32);
  socklen_t size = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
  // The bind asked for port 0, so the kernel chose one and getsockname reports which.
  port_ = ntohs(address.sin_port);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because serve uses fd_ and wake_ at once.
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  const std::uint64_t one = 1;
  // Makes wake_ readable, which ends a poll that has no time-out of its own.
  [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  thread_.join();
  // After the join nothing can be parked any more, so this closes the last stalled connections.
  release_stalled();
  ::close(fd_);
  ::close(wake_);
}

std::string PageServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> PageServer::targets() const {
  std::lock_guard guard(lock_);
  return targets_;
}

namespace {

void send_all(int connection, const std::string& reply) {
  std::size_t done = 0;
  while (done < reply.size()) {
    // send may take only part of the reply, hence the loop; MSG_NOSIGNAL turns a browser that has
    // gone into an error rather than a SIGPIPE that kills the test.
    const ssize_t sent = ::send(connection, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return;
    done += static_cast<std::size_t>(sent);
  }
}

constexpr std::string_view kReleased = "<html><head><title>Released</title></head><body>Released</body></html>";

std::string page_reply(bool found, const std::string& body) {
  return std::string("HTTP/1.1 ") + (found ? "200 OK" : "404 Not Found") +
         "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

void PageServer::release_stalled() const {
  std::vector<std::pair<int, std::string>> stalled;
  {
    std::lock_guard guard(lock_);
    // The list is taken and its paths marked in one locked step, while the sending happens after
    // unlocking, so a slow reader does not hold up serve or targets().
    stalled.swap(stalled_);
    for (const auto& [connection, path] : stalled) released_.insert(path);
  }
  for (const auto& [connection, path] : stalled) {
    send_all(connection, page_reply(true, std::string(kReleased)));
    ::close(connection);
  }
}

void PageServer::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Looked at before the listening socket, so that shutdown wins over connections still waiting.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    auto stalled = answer(connection);
    if (!stalled) {
      ::close(connection);
      continue;
    }
    std::lock_guard guard(lock_);
    stalled_.emplace_back(connection, std::move(*stalled));
  }
}

std::optional<std::string> PageServer::answer(int connection) {
  std::string request;
  char chunk[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd waiting{connection, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) <= 0) return std::nullopt;
    const ssize_t got = ::read(connection, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    request.append(chunk, static_cast<std::size_t>(got));
  }
  const auto first_space = request.find(' ');
  const auto second_space = request.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return std::nullopt;
  const std::string target = request.substr(first_space + 1, second_space - first_space - 1);
  // "/form?a=1" gives "/form"; without a query, find returns npos and the whole target is kept.
  const std::string path = target.substr(0, target.find('?'));
  {
    std::lock_guard guard(lock_);
    // Recorded before the stall is decided, so targets() also shows requests that are still
    // hanging.
    targets_.push_back(target);
    if (path.starts_with("/stalled/") && !released_.contains(path)) return path;
  }
  if (path.starts_with("/stalled/")) {
    send_all(connection, page_reply(true, std::string(kReleased)));
    return std::nullopt;
  }
  const auto page = pages_.find(path);
  const bool found = page != pages_.end();
  const std::string body = found ? page->second : std::string("<html><body>Not found</body></html>");
  send_all(connection, page_reply(found, body));
  return std::nullopt;
}

}  // namespace kovra::testing
