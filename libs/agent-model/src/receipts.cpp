// Response identities and receipt lookups.

#include "kovra/agent_model/receipts.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "kovra/agent_model/failure.hpp"
#include "kovra/agent_model/http_client.hpp"
#include "kovra/base/uuid.hpp"

namespace kovra::agent_model::receipts {

namespace {

// Finds the identity a provider gives to an answer and later asks for the receipt of that answer.
// from_frame reads the id and store flag from a stream frame, receipt_url builds a URL from them
// or from the request id, and lookup fetches such a URL and sorts the reply into pending, absent,
// unavailable or found. An empty optional from receipt_url means there is nothing to ask for,
// while an error means the endpoint or id does not fit the route.
const json::Value* member(const json::Value& v, std::string_view name) {
  return v.is_object() ? v.get_object().if_contains(name) : nullptr;
}

}  // namespace

// The id becomes a path segment, so only 1 to 256 ASCII letters, digits, dashes and underscores
// pass; "a/b" and "a.b" fail.
bool valid_id(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The id sits under "message" or "response" depending on the frame type. Other types, and ids that
// valid_id refuses, give nullopt.
std::optional<Identity> Identity::from_frame(const json::Value& frame) {
  const auto* type = member(frame, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const std::string_view t(type->get_string());
  const json::Value* holder = nullptr;
  if (t == "message_start") {
    holder = member(frame, "message");
  } else if (t == "response.created" || t == "response.completed" || t == "response.incomplete" ||
             t == "response.failed") {
    holder = member(frame, "response");
  }
  if (holder == nullptr) return std::nullopt;
  const auto* id = member(*holder, "id");
  if (id == nullptr || !id->is_string() || !valid_id(id->get_string())) return std::nullopt;
  const auto* store = member(*holder, "store");
  // Only a JSON true counts as stored. A missing flag or one of another type reads as false, and
  // receipt_url then builds no stored-response URL.
  return Identity{std::string(id->get_string()), store != nullptr && store->is_bool() && store->get_bool()};
}

Result<std::optional<std::string>> receipt_url(Route route, std::string_view endpoint, AdapterKind adapter,
                                               std::string_view request_id, const std::optional<Identity>& identity,
                                               std::string_view provider) {
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) return Error::coded("invalid_receipt_route", parsed.error().message());
  boost::urls::url url(*parsed);
  std::string id;
  switch (route) {
    case Route::none: return std::optional<std::string>{};
    case Route::stored_response:
      // All of these must hold before a stored response is asked for; if one does not, the result
      // is no URL rather than an error.
      if (provider != "openai" || adapter != AdapterKind::openai_resp || url.scheme() != "https" ||
          url.host() != kOpenAiHost || !identity || !identity->store) {
        return std::optional<std::string>{};
      }
      id = identity->id;
      break;
    case Route::managed_receipt:
      // This route takes only the literal loopback address over plain http, so "localhost" gives
      // no URL. Its id is the request's own UUID, not the identity from the stream.
      if (url.scheme() != "http" || !url.has_authority() || url.encoded_host() != "127.0.0.1" ||
          !uuid::reads_as_uuid(request_id)) {
        return std::optional<std::string>{};
      }
      id = std::string(request_id);
      break;
  }
  // Checked for both routes, because only the path is changed below: user info, a query or a
  // fragment in the endpoint would otherwise stay in the finished URL.
  if (!url.encoded_user().empty() || url.has_password() || url.has_query() || url.has_fragment() || !valid_id(id)) {
    return Error::coded("invalid_receipt_route", kInvalidRoute);
  }
  auto segments = url.segments();
  // An endpoint ending in a slash has an empty last segment, which would leave a double slash.
  // With the id "abc", both "/v1" and "/v1/" become "/v1/responses/abc".
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  segments.push_back(route == Route::stored_response ? "responses" : "receipts");
  segments.push_back(id);
  return std::optional<std::string>(std::string(url.buffer()));
}

namespace {

async::Task<Result<Lookup>> lookup_impl(std::string url, crypto::SecretBuffer credential,
                                        async::CancellationToken token) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  // 7 is the length of "Bearer " without its terminating zero, and the key is copied in right
  // behind it.
  crypto::SecretBuffer header(7 + credential.size());
  std::copy_n("Bearer ", 7, header.data());
  std::copy(credential.data(), credential.data() + credential.size(), header.data() + 7);
  request.secret_headers.push_back({"Authorization", std::move(header)});
  request.total_timeout = std::chrono::seconds(3);
  request.header_timeout = std::chrono::seconds(3);
  request.idle_timeout = std::chrono::seconds(3);
  request.max_body_bytes = kReceiptLimit;
  KOVRA_CO_TRY(http::Response response, co_await http::open(std::move(request), token));
  const int status = response.status();
  // These statuses mean that the answer may come later, so the caller can ask again.
  if (status == 202 || status == 429 || status == 503) co_return Lookup{Lookup::Outcome::pending, nullptr};
  if (status == 404) {
    const auto marker = response.header("x-kovra-operation-receipt");
    // A 404 counts as absent only with this marker in its header. Without it the reply says
    // nothing definite about the receipt and is reported as unavailable.
    co_return Lookup{marker == "absent-v1" ? Lookup::Outcome::absent : Lookup::Outcome::unavailable, nullptr};
  }
  if (status != 200) co_return Lookup{Lookup::Outcome::unavailable, nullptr};
  std::string body;
  while (true) {
    auto chunk = co_await response.next(token);
    if (!chunk) {
      // Passing max_body_bytes shows up as a failed read of this kind and gets its own code; other
      // read errors are returned as they are.
      if (const auto info = http::as_http_failure(chunk.error()); info && info->kind == "body_too_large") {
        co_return Error::coded("receipt_too_large", "Provider receipt exceeds limit");
      }
      co_return std::move(chunk).error();
    }
    if (!*chunk) break;
    body += **chunk;
  }
  KOVRA_CO_TRY(json::Value value, json::parse(body));
  const auto* state = member(value, "status");
  // A 200 can still describe unfinished work. Any other status text, or none, counts as found, so
  // the caller has to read the outcome from the JSON itself.
  if (state != nullptr && state->is_string() &&
      (state->get_string() == "in_progress" || state->get_string() == "queued")) {
    co_return Lookup{Lookup::Outcome::pending, nullptr};
  }
  co_return Lookup{Lookup::Outcome::found, std::move(value)};
}

}  // namespace

async::Task<Result<Lookup>> lookup(std::string url, crypto::SecretBuffer credential, async::CancellationToken token) {
  return lookup_impl(std::move(url), std::move(credential), std::move(token));
}

}  // namespace kovra::agent_model::receipts
