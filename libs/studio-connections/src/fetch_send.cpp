// Building a checked request with its secret, sending it, and reading the answer for the core.

#include "kovra/base/form_urlencoded.hpp"
#include "kovra/studio_connections/fetch_send.hpp"

#include "kovra/base/ascii.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/utf8_check.hpp"
#include "kovra/studio_connections/error_text.hpp"
#include "kovra/studio_connections/hide_secret.hpp"
#include "url_text.hpp"

namespace kovra::studio_connections {
namespace {

// Turns a checked request and its secret into an HTTP request, sends it and reads the answer into
// a JSON object. build_request puts the secret into the query or a header and leaves the URL and
// address checks to start_request. perform_fetch then opens the request, gathers the body piece by
// piece, and hides the secrets in header values and body before it returns them. Transport
// failures pass through mapped_failure, which turns them into coded errors.
bool control_free(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Stricter than control_free: bytes above 0x7e fail too, so a value holding a multi-byte UTF-8
// character is rejected. Tab and the empty string pass.
bool visible_ascii(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

// With the pair "k=v", ".../b" becomes ".../b?k=v", ".../b?" becomes ".../b?k=v" and ".../b?x=1"
// becomes ".../b?x=1&k=v".
std::string with_query_pair(const std::string& url, std::string_view name, std::string_view secret) {
  const std::string pair = form_urlencoded::encoded(name) + "=" + form_urlencoded::encoded(secret);
  const auto mark = url.find('?');
  if (mark == std::string::npos) return url + "?" + pair;
  return mark + 1 == url.size() ? url + pair : url + "&" + pair;
}

// The detail is cut by transport_error_text, because the URL in a transport message may carry the
// secret in its query.
Error unreachable(const Error& failure) { return detailed_failure(kUnreachable, transport_error_text(failure)); }

Error mapped_failure(const Error& failure) {
  const auto info = http::as_http_failure(failure);
  if (info && info->kind == "cancelled") return Error::coded("studio_connection_cancelled");
  if (info && info->kind == "body_too_large") return Error::coded("studio_connection_response_too_large");
  return unreachable(failure);
}

std::string hidden(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& secret : secrets) out = hide_secret(out, secret);
  return out;
}

json::Object response_headers(const std::vector<http::Header>& headers, const std::vector<std::string>& secrets) {
  json::Object out;
  for (const auto& header : headers) {
    // A value that fails visible_ascii drops its header entirely; the value is not repaired or
    // encoded.
    if (header.name == "set-cookie" || !visible_ascii(header.value)) continue;
    // The name keeps its first place and the last value wins.
    out.insert_or_assign(ascii::to_lower(header.name), hidden(header.value, secrets));
  }
  return out;
}

// Wipes the task's copies of the secrets however it leaves.
struct WipeOnExit {
  // A reference to the coroutine's own parameter, which outlives this guard because locals are
  // destroyed before parameters.
  std::vector<std::string>& secrets;
  ~WipeOnExit() {
    for (auto& secret : secrets) crypto::wipe(secret);
  }
};

}  // namespace

Result<http::Request> build_request(const HttpClient& client, const ConnectionDecl& connection,
                                    const CheckedRequest& request, std::string_view secret) {
  const Inject inject = inject_target(connection);
  std::string url = request.url;
  // The query form must be done before start_request, which parses the URL and takes it over.
  if (const auto* query = std::get_if<Inject::Query>(&inject.value)) url = with_query_pair(url, query->name, secret);
  std::optional<crypto::SecretBuffer> credential;
  const auto* header = std::get_if<Inject::Header>(&inject.value);
  if (header != nullptr) {
    const std::string_view prefix = header->prefix ? std::string_view(*header->prefix) : std::string_view{};
    // A line break in the value would end the header line early. The query form skips this test
    // because form encoding escapes control characters.
    if (!control_free(prefix) || !control_free(secret)) return Error::coded("studio_connection_secret_invalid");
    // Sized exactly: a 7-byte prefix and a 20-byte secret make 27 bytes, with the secret copied in
    // from offset 7.
    credential.emplace(prefix.size() + secret.size());
    std::copy(prefix.begin(), prefix.end(), reinterpret_cast<char*>(credential->data()));
    std::copy(secret.begin(), secret.end(), reinterpret_cast<char*>(credential->data()) + prefix.size());
  }
  KOVRA_TRY(http::Request out, start_request(client, request.method, std::move(url)));
  crypto::wipe(url);
  for (const auto& [name, value] : request.headers) {
    // The core's own user agent takes the place of the client's.
    if (ascii::to_lower(name) == "user-agent")
      std::erase_if(out.headers, [](const http::Header& h) { return h.name == "User-Agent"; });
    out.headers.push_back({name, value});
  }
  // A filled credential implies that header is not null. The header pointer leads into inject,
  // which must stay alive until here.
  if (credential) out.secret_headers.push_back({header->name, std::move(*credential)});
  if (request.body) out.body = *request.body;
  return out;
}

async::Task<Result<json::Value>> perform_fetch(http::Request request, std::vector<std::string> secrets,
                                               async::CancellationToken cancel) {
  WipeOnExit wipe{secrets};
  if (cancel.is_cancelled()) co_return Error::coded("studio_connection_cancelled");
  auto opening = studio_connections::open(std::move(request), cancel);
  auto response = co_await std::move(opening);
  if (!response) co_return mapped_failure(response.error());
  std::string body;
  for (;;) {
    auto reading = response->next(cancel);
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return mapped_failure(chunk.error());
    // An empty optional marks the end of the body, as opposed to a failed read.
    if (!*chunk) break;
    // Checked before the piece is appended: exactly the limit passes.
    if ((*chunk)->size() > kResponseLimit - body.size()) {
      // The body held so far never exceeds the limit, so the subtraction in the test cannot wrap.
      response->close();
      co_return Error::coded("studio_connection_response_too_large");
    }
    body.append(**chunk);
  }
  json::Object out;
  out.emplace("status", response->status());
  out.emplace("headers", response_headers(response->headers(), secrets));
  // Run on the whole body, so a secret split between two pieces is still found, and before base64,
  // where its plain form would no longer match.
  body = hidden(body, secrets);
  if (unicode::scan_utf8(body).valid) {
    out.emplace("body", json::String(body));
  } else {
    out.emplace("body_base64", base64::encode(body));
  }
  co_return json::Value(std::move(out));
}

std::string transport_error_text(const Error& error) {
  // Without the marker, find returns npos and substr keeps the whole message.
  const auto cut = error.message.find(" for url ");
  return error.message.substr(0, cut);
}

}  // namespace kovra::studio_connections
