#pragma once
// The loopback MCP server behind OAuth for tests (tests/peers/oauth_mcp_server.py), and a GET sent
// the way a browser sends it, read to the connection's end.

#include <string>

namespace kovra::testing {

class OAuthPeer {
 public:
  OAuthPeer();
  ~OAuthPeer();
  OAuthPeer(const OAuthPeer&) = delete;
  OAuthPeer& operator=(const OAuthPeer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

struct HttpExchange {
  std::string raw;  // the whole answer as received
  int status = 0;
  std::string location;
  std::string body;
};

// Sends `request` (bytes as they are) to 127.0.0.1:`port` and reads until the peer closes.
HttpExchange http_exchange(int port, const std::string& request);
HttpExchange http_get(int port, const std::string& target);

}  // namespace kovra::testing
