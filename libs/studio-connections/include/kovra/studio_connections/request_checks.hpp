#pragma once
// The checks a core's outside request passes before any secret is added or anything leaves the
// machine: the address (WHATWG parse, https, no user info, port 443, a public declared host), the
// method, the headers, the query parameter that carries the secret, and the body. Pure: no state,
// vault, network or clock. Each refusal is a coded error whose text is the code.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/studio_connections/fetch_request.hpp"
#include "kovra/studio_contract/connections.hpp"

namespace kovra::studio_connections {

using studio_contract::ConnectionDecl;
using studio_contract::Inject;
using studio_contract::inject_target;
using studio_contract::is_public_host;

inline constexpr std::size_t kMaxHeaders = 32;
inline constexpr std::size_t kMaxHeaderValue = 8192;
inline constexpr std::size_t kMaxBody = 4194304;

struct CheckedRequest {
  // The parser's serialization, as sent.
  std::string url;
  // One of GET, PUT, HEAD, POST, PATCH, DELETE.
  std::string method;
  // In the request's header order, names and values as the core wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

// The checks in their order; the first failure wins.
Result<CheckedRequest> check_request(const ConnectionDecl& connection, const FetchRequest& request);

// A token of RFC 9110 field-name characters.
bool is_header_name(std::string_view name);

}  // namespace kovra::studio_connections
