#pragma once
// The protocol authors' reference MCP server on its streamable-HTTP transport, on a loopback port
// of its own. The port is one the kernel just handed out; a server that ended before it listened
// (the port was taken again meanwhile) is started once more on another.

#include <string>

#include <sys/types.h>

namespace kovra::testing {

class EverythingServer {
 public:
  // `node` is looked up on PATH when it names no path.
  EverythingServer(const std::string& node, const std::string& script);
  ~EverythingServer();
  EverythingServer(const EverythingServer&) = delete;
  EverythingServer& operator=(const EverythingServer&) = delete;

  bool listening() const;
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  // Starts the server on a fresh port and waits until it listens, ends (no pid left) or stays
  // silent too long.
  void start(const std::string& node, const std::string& script);
  void stop();

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kovra::testing
