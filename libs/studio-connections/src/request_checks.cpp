// The checks of a core's outside request, in their order.

#include "kovra/base/form_urlencoded.hpp"
#include "kovra/studio_connections/request_checks.hpp"

#include <array>

#include "kovra/base/ascii.hpp"
#include "kovra/tools_common/web_url.hpp"
#include "url_text.hpp"

namespace kovra::studio_connections {
namespace {

// The method is upper-cased before it is compared with these, so an entry in lower case would
// never match.
constexpr std::array<std::string_view, 6> kMethods = {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE"};
// Compared with a lower-cased name, so each entry must be written in lower case to take effect.
constexpr std::array<std::string_view, 9> kReservedHeaders = {
    "te", "host", "cookie", "upgrade", "trailer", "connection", "keep-alive", "content-length", "transfer-encoding"};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale: "patch" becomes "PATCH", and other bytes
    // stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Refuses control bytes except tab. Carriage return and line feed are among them, so a value
// cannot start a header line of its own. An empty value passes.
bool valid_value(std::string_view value) {
  for (char c : value) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up could be negative and
    // be refused as control bytes.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return value.size() <= kMaxHeaderValue;
}

// The header name the secret travels in, lower-cased; nothing for the query form.
std::optional<std::string> secret_header(const Inject& inject) {
  if (const auto* header = std::get_if<Inject::Header>(&inject.value)) return ascii::to_lower(header->name);
  return std::nullopt;
}

// Applies the rules for one header: a well-formed name and value, no reserved or "proxy-" name,
// and not the header the secret goes in. Names are compared in lower case, so "Host" is refused
// like "host".
Result<void> check_header(std::string_view name, std::string_view value, const std::optional<std::string>& secret) {
  if (!is_header_name(name) || !valid_value(value)) return Error::coded("studio_connection_headers_refused");
  const std::string lower = ascii::to_lower(name);
  for (auto reserved : kReservedHeaders) {
    if (lower == reserved) return Error::coded("studio_connection_headers_refused");
  }
  if (lower.rfind("proxy-", 0) == 0 || (secret && lower == *secret)) {
    return Error::coded("studio_connection_headers_refused");
  }
  return ok();
}

// Whether the query already names the parameter the secret goes in.
bool query_names(std::string_view query, std::string_view parameter) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Names are compared after decoding, so "api%5Fkey=1" counts as "api_key". A piece without "="
    // is a name as a whole, because substr accepts npos as its length.
    if (form_urlencoded::decoded(piece.substr(0, piece.find('='))) == parameter) return true;
  }
  return false;
}

// An exact comparison: the caller lower-cases the host first, and subdomains of a declared host do
// not match.
bool declared(const ConnectionDecl& connection, std::string_view host) {
  for (const auto& candidate : connection.hosts()) {
    if (candidate == host) return true;
  }
  return false;
}

}  // namespace

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// Checks the address first, then method, headers, query and body; the first failure decides the
// error code. The result holds the normalized method and address, not the texts the core sent.
Result<CheckedRequest> check_request(const ConnectionDecl& connection, const FetchRequest& request) {
  const Inject inject = inject_target(connection);
  auto parsed = tools_common::web::parse(request.url);
  if (!parsed) return Error::coded("studio_connection_url_invalid");
  if (parsed->scheme != "https") return Error::coded("studio_connection_https_only");
  if (parsed->credentials) return Error::coded("studio_connection_url_invalid");
  if (parsed->port) return Error::coded("studio_connection_host_refused");
  if (!parsed->host || parsed->host->empty()) return Error::coded("studio_connection_url_invalid");
  const std::string host = ascii::to_lower(*parsed->host);
  // Both conditions must hold: declaring a host does not admit a name that is_public_host rejects.
  if (!is_public_host(host) || !declared(connection, host)) return Error::coded("studio_connection_host_refused");

  CheckedRequest out;
  out.method = upper(request.method);
  bool known = false;
  for (auto method : kMethods) known = known || out.method == method;
  if (!known) return Error::coded("studio_connection_method_refused");

  if (request.headers.size() > kMaxHeaders) return Error::coded("studio_connection_headers_refused");
  const auto secret = secret_header(inject);
  for (const auto& [name, value] : request.headers) {
    KOVRA_TRY_VOID(check_header(name, value, secret));
    out.headers.emplace_back(name, value);
  }

  // The address is rebuilt from the checked host, so what is sent has the scheme and host that
  // were judged above. The fragment is dropped.
  out.url = "https://" + host + path_and_query(request.url);
  if (const auto* query = std::get_if<Inject::Query>(&inject.value)) {
    // Runs on the rebuilt address, the text that is sent, and keeps the core from supplying the
    // secret's parameter itself.
    if (query_names(query_of(out.url), query->name)) return Error::coded("studio_connection_query_refused");
  }
  if (request.body) {
    // Size comes before method, so an oversized body on a GET reports too_large. A body that is
    // present but empty is still refused for GET and HEAD.
    if (request.body->size() > kMaxBody) return Error::coded("studio_connection_body_too_large");
    if (out.method == "GET" || out.method == "HEAD") return Error::coded("studio_connection_body_refused");
  }
  out.body = request.body;
  return out;
}

}  // namespace kovra::studio_connections
