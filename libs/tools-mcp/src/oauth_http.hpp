#pragma once
// The guarded HTTP client every OAuth request of a connection goes through: 30 seconds per
// request, a 1 MiB body cap, the redirect rule of its kind, and the connection's address policy
// applied to IP literals and to every resolved address, pinned for the request.

#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_model/http_client.hpp"
#include "kovra/tools_mcp/oauth.hpp"

namespace kovra::tools_mcp::oauth {

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<agent_model::http::Header> headers;
  std::string body;
};

struct HttpAnswer {
  int status = 0;
  std::vector<agent_model::http::Header> headers;  // names in lower case
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// discovery: 3xx followed by hand to the same origin only, at most 10 requests, 408/425/429/5xx
// fail. registration: redirects followed, each target checked, at most 10. token: none.
enum class Redirects { discovery, registration, none };

async::Task<Result<HttpAnswer>> fetch(const AddressPolicy& policy, HttpCall call, Redirects redirects);

// application/x-www-form-urlencoded, for token requests.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

Error oauth_error(std::string text);

// A text member of a JSON document; nothing when missing or of another type.
std::optional<std::string> text_member(const json::Object& object, std::string_view name);

}  // namespace kovra::tools_mcp::oauth
