#pragma once
// An HTTPS server of our own on loopback, GitHub's by default: one listener answers for a set of
// host names (the six GitHub hosts unless others are given; a test CA and one certificate naming
// them all, made with openssl), routes come from a table keyed by host and path, or from handlers
// that build the answer from the request, and every request is logged. The runtime reaches it
// through the test build's KOVRA_TEST_CONNECT_TO and KOVRA_TEST_CA_FILE, under the real host names.
// HttpsPeer is the same server under the name its other users (Studio connections, OAuth token
// endpoints) know it by.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kovra::testing {

struct GithubRoute {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent instead of `body` when set: streamed from this file.
  std::optional<std::filesystem::path> file;
  // Chunked transfer coding instead of a Content-Length.
  bool chunked = false;
  // Before anything is sent.
  std::chrono::milliseconds delay{0};
  // A 302 to this URL.
  std::optional<std::string> redirect;

  static GithubRoute json(std::string body, int status = 200);
  static GithubRoute moved(std::string url);
};

struct GithubRequest {
  std::string host;
  std::string path;
  std::string accept;
  std::string api_version;
  std::string user_agent;
  bool authorization = false;
  std::string authorization_value;
  std::string method;
  // Every header as sent, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Builds the answer to one request.
using GithubHandler = std::function<GithubRoute(const GithubRequest&)>;

class GithubPeer {
 public:
  GithubPeer();
  // A server whose certificate names `hosts` instead of GitHub's.
  explicit GithubPeer(std::vector<std::string> hosts);
  ~GithubPeer();
  GithubPeer(const GithubPeer&) = delete;
  GithubPeer& operator=(const GithubPeer&) = delete;

  bool ready() const { return port_ > 0; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& ca_file() const { return ca_; }
  const std::filesystem::path& folder() const { return base_; }

  // Routes `path` (with its query) on `host` ("api.github.com" unless given).
  void route(std::string path, GithubRoute route, std::string host = "api.github.com");
  // Answers requests for `path` (without its query) on `host` with what `handler` builds; a route of
  // the exact path and query comes first.
  void handle(std::string path, GithubHandler handler, std::string host);
  std::vector<GithubRequest> requests() const;
  std::size_t count(std::string_view path) const;
  void clear_log();

  // The mapping of the six hosts (and `extra` names) to this server, and the CA, as the
  // runtime's environment entries.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
  std::string connect_to(const std::vector<std::string>& extra = {}) const;

  // Stops listening and cuts every open connection: later requests find nobody.
  void stop();

 private:
  void accept_loop();
  void serve(int fd);

  std::filesystem::path base_;
  std::filesystem::path ca_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::vector<std::string> hosts_;
  std::map<std::pair<std::string, std::string>, GithubRoute> routes_;
  std::map<std::pair<std::string, std::string>, GithubHandler> handlers_;
  std::vector<GithubRequest> log_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> connections_;  // under lock_; shut down by stop()
};

using HttpsPeer = GithubPeer;
using HttpsRoute = GithubRoute;
using HttpsRequest = GithubRequest;
using HttpsHandler = GithubHandler;

}  // namespace kovra::testing
