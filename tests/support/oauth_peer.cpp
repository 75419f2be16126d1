// The OAuth test server's process and a raw HTTP exchange.

#include "support/oauth_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace kovra::testing {

// Starts a Python server as a child process, learns its port from the first line it prints, and
// kills and reaps it on destruction; beside it sits a one-shot HTTP client on a raw socket.
// http_get builds the request text, and http_exchange sends it, reads to the end of the connection
// and cuts status, body and location out of the bytes received.
OAuthPeer::OAuthPeer() {
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return;
  const std::string script = std::string(KOVRA_SOURCE_DIR) + "/tests/peers/oauth_mcp_server.py";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execlp("python3", "python3", script.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  std::string line;
  char c = 0;
  // The 20 seconds bound the wait for each byte, not for the whole line.
  pollfd poll_fd{out[0], POLLIN, 0};
  while (::poll(&poll_fd, 1, 20000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  // A child that failed to start exits with 127, which ends the pipe and leaves the line empty, so
  // the port stays 0.
  port_ = line.empty() ? 0 : std::atoi(line.c_str());
}

OAuthPeer::~OAuthPeer() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

HttpExchange http_exchange(int port, const std::string& request) {
  HttpExchange out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return out;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[4096];
  pollfd poll_fd{fd, POLLIN, 0};
  while (::poll(&poll_fd, 1, 30000) > 0) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 " takes nine characters, so the three digits of "HTTP/1.1 302 Found" start at offset
  // 9 and give 302.
  if (out.raw.size() > 12) out.status = std::atoi(out.raw.substr(9, 3).c_str());
  const auto head_end = out.raw.find("\r\n\r\n");
  if (head_end != std::string::npos) out.body = out.raw.substr(head_end + 4);
  const auto location = out.raw.find("\r\nLocation: ");
  if (location != std::string::npos) {
    // The marker is twelve characters long: the line end and "Location: ".
    const auto start = location + 12;
    out.location = out.raw.substr(start, out.raw.find("\r\n", start) - start);
  }
  return out;
}

HttpExchange http_get(int port, const std::string& target) {
  return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nConnection: close\r\n\r\n");
}

}  // namespace kovra::testing
