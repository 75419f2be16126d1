// OAuth metadata discovery for an MCP endpoint.

#include "oauth_discovery.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "oauth_http.hpp"

namespace kovra::tools_mcp::oauth {
namespace {

// Both probe and fetch_json send this value, so the endpoint and the metadata URLs see the same
// protocol version throughout one discovery.
constexpr std::string_view kMetadataVersion = "2024-11-05";

struct Base {
  std::string origin;  // scheme://host[:port]
  std::string path;    // without a trailing "/"
};

// Returns nothing for relative references, for URLs without a "//host" part and for URLs with a
// fragment, which the absolute-URI grammar does not admit. Both parts stay percent-encoded, so
// they can be joined into new URLs without escaping again.
std::optional<Base> base_of(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || !url->has_authority()) return std::nullopt;
  Base base;
  base.origin = std::string(url->scheme()) + "://" + std::string(url->encoded_authority());
  base.path = std::string(url->encoded_path());
  while (!base.path.empty() && base.path.back() == '/') base.path.pop_back();
  return base;
}

// A JSON object answered with 200, or nothing; failures of the guarded client end discovery.
async::Task<Result<std::optional<json::Object>>> fetch_json(const AddressPolicy& policy, std::string url) {
  HttpCall call;
  call.url = std::move(url);
  call.headers.push_back({"MCP-Protocol-Version", std::string(kMetadataVersion)});
  call.headers.push_back({"Accept", "application/json"});
  auto fetching = fetch(policy, std::move(call), Redirects::discovery);
  KOVRA_CO_TRY(HttpAnswer answer, co_await std::move(fetching));
  // A 404 or any other status that gets this far means "no document here", so the caller moves on
  // to its next candidate. Transport errors have already left through the line above.
  if (answer.status != 200) co_return std::optional<json::Object>();
  // A 200 with an HTML page, broken JSON or a JSON array is treated like a missing document, not
  // as an error.
  auto parsed = json::parse(answer.body);
  if (!parsed || !parsed->is_object()) co_return std::optional<json::Object>();
  co_return std::optional<json::Object>(std::move(parsed->as_object()));
}

// An absent member, one of another type and an empty array all give an empty list. Items that are
// not strings are skipped: ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> texts_member(const json::Object& object, std::string_view name) {
  std::vector<std::string> out;
  const auto* member = object.if_contains(name);
  if (member == nullptr || !member->is_array()) return out;
  for (const auto& item : member->as_array()) {
    if (item.is_string()) out.emplace_back(item.as_string());
  }
  return out;
}

std::optional<ServerMetadata> read_metadata(const json::Object& object) {
  ServerMetadata metadata;
  auto authorize = text_member(object, "authorization_endpoint");
  auto token = text_member(object, "token_endpoint");
  // These two endpoints are the only required members. Without either one the document counts as
  // unusable and server_metadata tries its next URL.
  if (!authorize || !token) return std::nullopt;
  metadata.issuer = text_member(object, "issuer");
  metadata.authorization_endpoint = std::move(*authorize);
  metadata.token_endpoint = std::move(*token);
  metadata.registration_endpoint = text_member(object, "registration_endpoint");
  metadata.response_types = texts_member(object, "response_types_supported");
  metadata.code_challenge_methods = texts_member(object, "code_challenge_methods_supported");
  const auto* iss = object.if_contains("authorization_response_iss_parameter_supported");
  // Only a JSON true sets the flag; a missing member, the string "true" or the number 1 leaves it
  // false.
  metadata.iss_parameter_supported = iss != nullptr && iss->is_bool() && iss->as_bool();
  return metadata;
}

// The `resource_metadata` parameter of a Bearer challenge.
std::optional<std::string> challenge_metadata(std::string_view header) {
  constexpr std::string_view kName = "resource_metadata=";
  const auto at = header.find(kName);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = header.substr(at + kName.size());
  // The value may be quoted or bare. A quoted one runs to the next quote, and without a closing
  // quote nothing is returned.
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    const auto end = rest.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, end));
  }
  return std::string(rest.substr(0, rest.find_first_of(", ")));
}

// A metadata URL named by a challenge is followed only on the endpoint's own origin, never from
// https down to http.
bool acceptable_metadata_url(const Base& endpoint, std::string_view url) {
  const auto target = base_of(url);
  if (!target) return false;
  if (endpoint.origin.starts_with("https:") && !target->origin.starts_with("https:")) return false;
  return target->origin == endpoint.origin;
}

// Calls the endpoint without credentials, to draw out the challenge that may name the metadata
// URL. Only a 401 with a www-authenticate header can yield a URL; other outcomes short of an error
// give nothing, and discovery goes on with the well-known URLs.
async::Task<Result<std::optional<std::string>>> probe(const AddressPolicy& policy, const std::string& endpoint) {
  HttpCall call;
  call.url = endpoint;
  call.headers.push_back({"MCP-Protocol-Version", std::string(kMetadataVersion)});
  call.headers.push_back({"Accept", "application/json, text/event-stream"});
  auto fetching = fetch(policy, std::move(call), Redirects::discovery);
  KOVRA_CO_TRY(HttpAnswer answer, co_await std::move(fetching));
  if (answer.status != 401) co_return std::optional<std::string>();
  const auto challenge = answer.header("www-authenticate");
  if (!challenge) co_return std::optional<std::string>();
  co_return challenge_metadata(*challenge);
}

// The first authorization server the protected-resource metadata names.
async::Task<Result<std::optional<std::string>>> authorization_server(const AddressPolicy& policy,
                                                                     const std::string& endpoint, const Base& base) {
  std::vector<std::string> candidates;
  auto probing = probe(policy, endpoint);
  KOVRA_CO_TRY(auto named, co_await std::move(probing));
  // A URL refused here is dropped without an error, since the well-known candidates below may
  // still answer.
  if (named && acceptable_metadata_url(base, *named)) candidates.push_back(*named);
  if (!base.path.empty()) candidates.push_back(base.origin + "/.well-known/oauth-protected-resource" + base.path);
  candidates.push_back(base.origin + "/.well-known/oauth-protected-resource");
  for (auto& url : candidates) {
    auto fetching = fetch_json(policy, std::move(url));
    KOVRA_CO_TRY(auto document, co_await std::move(fetching));
    if (!document) continue;
    auto servers = texts_member(*document, "authorization_servers");
    // A document with no usable server list does not stop the search; the next candidate is still
    // read.
    if (!servers.empty()) co_return std::optional<std::string>(std::move(servers.front()));
  }
  co_return std::optional<std::string>();
}

// Returns the first document that read_metadata accepts, so the order of the candidates is the
// order of preference. A fetch error ends the loop at once.
async::Task<Result<std::optional<ServerMetadata>>> server_metadata(const AddressPolicy& policy, const Base& issuer) {
  std::vector<std::string> candidates;
  if (issuer.path.empty()) {
    candidates.push_back(issuer.origin + "/.well-known/oauth-authorization-server");
    candidates.push_back(issuer.origin + "/.well-known/openid-configuration");
  } else {
    candidates.push_back(issuer.origin + "/.well-known/oauth-authorization-server" + issuer.path);
    candidates.push_back(issuer.origin + "/.well-known/openid-configuration" + issuer.path);
    candidates.push_back(issuer.origin + issuer.path + "/.well-known/openid-configuration");
  }
  for (auto& url : candidates) {
    auto fetching = fetch_json(policy, std::move(url));
    KOVRA_CO_TRY(auto document, co_await std::move(fetching));
    if (!document) continue;
    if (auto metadata = read_metadata(*document)) co_return metadata;
  }
  co_return std::optional<ServerMetadata>();
}

}  // namespace

// Runs in two stages: authorization_server finds which server guards the endpoint, then
// server_metadata reads that server's endpoints. An error in either is returned as it is; only a
// search that ends with nothing found leads on to the defaults. The helpers take policy and
// endpoint by reference, so both must stay alive in this coroutine's frame until the awaits
// finish.
async::Task<Result<ServerMetadata>> discover(std::string endpoint, AddressPolicy policy) {
  const auto base = base_of(endpoint);
  if (!base) co_return oauth_error("OAuth endpoint is not a URL with a host");
  auto finding = authorization_server(policy, endpoint, *base);
  KOVRA_CO_TRY(auto server, co_await std::move(finding));
  // With no server named, the endpoint's own origin is taken as the issuer. The endpoint's path is
  // left out, so only the two root candidates are tried.
  Base issuer{base->origin, ""};
  if (server) {
    auto named = base_of(*server);
    // A named server that cannot be parsed is an error; it does not lead to the defaults below.
    if (!named) co_return oauth_error("authorization server is not a URL");
    issuer = std::move(*named);
  }
  auto reading = server_metadata(policy, issuer);
  KOVRA_CO_TRY(auto metadata, co_await std::move(reading));
  if (metadata) co_return std::move(*metadata);
  // The fixed paths hang off the endpoint's origin, not the issuer's. The other members keep their
  // defaults, so callers learn nothing here about supported response types or challenge methods.
  ServerMetadata fallback;
  fallback.authorization_endpoint = base->origin + "/authorize";
  fallback.token_endpoint = base->origin + "/token";
  fallback.registration_endpoint = base->origin + "/register";
  co_return fallback;
}

}  // namespace kovra::tools_mcp::oauth
