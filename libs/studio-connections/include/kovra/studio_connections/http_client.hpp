#pragma once
// The Studio HTTP client: the one road from a Studio's connections (outside requests of its core,
// OAuth token requests) to the internet. Every setting is fixed: HTTPS only, redirects never
// followed, one 30 s limit on the whole exchange, the user agent "Kovra-Studio/<version>", the
// environment's proxies and the system's trust store, and never any verbose output (libcurl has no
// way to mark a header as sensitive, so nothing may ever trace one).
//
// The host is resolved here, not by libcurl: a name any of whose addresses is loopback, private,
// link-local, CGNAT, unspecified or multicast (hosts::classify, the table the MCP client uses too)
// is refused before any connection, and the addresses that were checked are pinned
// (CURLOPT_RESOLVE), so the address connected to is one that was checked. Through a proxy from the
// environment the proxy resolves the name and the check does not apply. In test builds a name the
// test mapping sends elsewhere (agent_model::http::test_peers) counts as resolved by it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "kovra/agent_model/http_client.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"

namespace kovra::studio_connections {

namespace http = agent_model::http;

inline constexpr std::string_view kUserAgentProduct = "Kovra-Studio";
inline constexpr std::chrono::milliseconds kTotalTimeout{30000};
// The largest response body accepted; exactly this many bytes pass.
inline constexpr std::size_t kResponseLimit = 8388608;
// The failure of a request that reached no service; its detail says why.
inline constexpr std::string_view kUnreachable = "studio_connection_unreachable";
// The detail of the refusal of a name any of whose addresses is not on the public internet.
inline constexpr std::string_view kPrivateAddress = "the host resolves to a private address";

// The addresses a host name resolves to, for port 443; an error when it resolves to none.
using Resolver = std::function<Result<std::vector<sockaddr_storage>>(const std::string& host)>;

// The system's resolver (getaddrinfo). Blocking.
Result<std::vector<sockaddr_storage>> resolve_host(const std::string& host);

class HttpClient {
 public:
  std::string user_agent;
  std::chrono::milliseconds timeout = kTotalTimeout;
  Resolver resolve = resolve_host;
  // Test builds only: where named hosts are reached instead, and the CA of the test servers.
  std::vector<std::string> connect_to;
  std::string ca_file;
};

using Client = HttpClient;

// The client of a runtime of this version. A failure is the HTTP client's own error.
Result<std::shared_ptr<const HttpClient>> new_http_client(std::string_view version);

// The CURLOPT_RESOLVE entry "host:port:a,b,…" pinning `addresses` after each was checked, or the
// private-address refusal when any of them leads anywhere but the public internet.
Result<std::string> pin_addresses(std::string_view host, unsigned port, const std::vector<sockaddr_storage>& addresses);

// A request of `method` to `url` on the client's fixed settings: https only (else
// "studio_connection_https_only"), the user agent, the time limit, no redirect, a body cap of
// kResponseLimit, and the host resolved, checked and pinned as said above. Headers and a body are
// the caller's to add before `open`.
Result<http::Request> start_request(const HttpClient& client, std::string method, std::string url);

// Sends a request made by start_request and waits for the response's headers. A cancelled token
// ends it at once and drops the connection.
async::Task<Result<http::Response>> open(http::Request request, async::CancellationToken cancel);

}  // namespace kovra::studio_connections
