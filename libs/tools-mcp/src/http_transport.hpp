#pragma once
// The streamable-HTTP transport: each message is POSTed to the endpoint and its answer (JSON or
// an event stream) delivered; after the handshake a long-lived GET stream carries what the server
// sends on its own (list changes). Redirects are never followed, the endpoint's address is
// resolved once, checked and pinned, and every message and event is bounded.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kovra/base/crypto.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_mcp/transport.hpp"

namespace kovra::tools_mcp {

struct HttpSettings {
  std::string endpoint;
  std::optional<std::string> bearer;
  // For a connection that signs in with OAuth, in place of `bearer`: asked before every request
  // for the access token to send, which it refreshes when the token is about to expire. It is
  // called on the exchange's own thread and may block; it gives up once `closed` is set.
  std::function<Result<std::string>(const std::atomic<bool>& closed)> authorize;
  std::map<std::string, std::string> headers;  // names compared without letter case; later wins
};

// Resolves and checks the endpoint's host, then builds the transport. An address of a class no
// MCP server may sit at (unspecified, link-local, multicast; private or loopback behind a public
// name) refuses the endpoint.
Result<std::unique_ptr<Transport>> open_http_transport(HttpSettings settings);

}  // namespace kovra::tools_mcp
