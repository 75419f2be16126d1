/*
 * Runs a Node script as a child process and finds out whether it serves by connecting to its port.
 * The constructor picks a port, spawns the child and polls until a connection is accepted, the
 * child exits or the patience runs out. pid_ carries the outcome between the methods: positive
 * while a child is owned, -1 otherwise. Construction reports no failure, so a caller has to ask
 * listening().
 */
#include "support/everything_server.hpp"

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovra::testing {
namespace {

using namespace std::chrono_literals;

// Node starts slowly on a loaded machine.
constexpr auto kStartPatience = 30s;
constexpr int kAttempts = 3;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Binding port 0 lets the kernel choose, and getsockname reads the choice back. Returns 0 on
// failure, which start() turns into an attempt without a child.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  auto address = loopback(0);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

EverythingServer::EverythingServer(const std::string& node, const std::string& script) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    start(node, script);
    // Listening, or still silent after the whole patience: another start would not help.
    if (pid_ > 0) return;
  }
}

EverythingServer::~EverythingServer() { stop(); }

void EverythingServer::start(const std::string& node, const std::string& script) {
  port_ = free_port();
  if (port_ == 0) return;
  std::string port = "PORT=" + std::to_string(port_);
  const char* path_now = std::getenv("PATH");
  std::string path = std::string("PATH=") + (path_now != nullptr ? path_now : "/usr/bin:/bin");
  char* argv[] = {const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str()),
                  const_cast<char*>("streamableHttp"), nullptr};
  // The child gets just these two variables, so nothing else in the test's own environment reaches
  // it.
  char* envp[] = {port.data(), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (::posix_spawnp(&pid_, node.c_str(), &actions, nullptr, argv, envp) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ <= 0) {
    pid_ = -1;
    return;
  }
  const auto until = std::chrono::steady_clock::now() + kStartPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (listening()) return;
    int status = 0;
    // With WNOHANG this returns 0 while the child runs and its pid once it has exited. That call
    // also reaps it, so pid_ must be cleared, or stop() could signal an unrelated process that got
    // the same number.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

void EverythingServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool EverythingServer::listening() const {
  if (pid_ <= 0) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const auto address = loopback(port_);
  const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

}  // namespace kovra::testing
