// The token record built from a token endpoint's answer, and the refusals such an answer carries.

#include <charconv>
#include <chrono>
#include <limits>

#include "kovra/base/ascii.hpp"
#include "kovra/studio_connections/error_text.hpp"
#include "kovra/studio_connections/studio_oauth.hpp"
#include "oauth_text.hpp"

namespace kovra::studio_oauth {
namespace {

// Judges a token endpoint's answer and turns a good one into the record to keep. token_refusal
// looks for an error member or a status outside 200 to 299, and request_token calls it before
// handing the answer back. token_secret checks the token itself and turns its lifetime into an
// absolute expiry, with the caller supplying the current time in seconds.
constexpr std::string_view kTokenInvalid = "studio_oauth_token_invalid";

// A decimal integer text: an optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> integer_text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Refuses empty text and a lone sign, which also guarantees that text.front() exists below.
  if (digits.empty()) return std::nullopt;
  // This check also stops "+-5", which from_chars would read as -5 once the plus is gone.
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading minus but no plus.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number past 64 bits sets ec, so it counts as no lifetime at all and is not clamped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `expires_in` as a token endpoint may send it: an integer JSON number or a decimal integer text.
std::optional<std::int64_t> expires_in(const json::Object& response) {
  const auto* value = response.if_contains("expires_in");
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_string()) return integer_text(value->get_string());
  return std::nullopt;  // fractional, or an unsigned number past the signed range
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum can overflow only when both numbers have the same sign, so the sign of b tells which end
  // was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

json::Value optional_text(std::optional<std::string_view> text) {
  return text ? json::Value(json::String(*text)) : json::Value(nullptr);
}

}  // namespace

std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 reads as 0.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

Result<json::Value> token_secret(const json::Value& response, std::int64_t now, std::string_view client_id,
                                 std::optional<std::string_view> client_secret,
                                 std::optional<std::string_view> previous_refresh_token) {
  const auto* object = response.if_object();
  if (object == nullptr) return Error::coded(kTokenInvalid);
  const auto* access = object->if_contains("access_token");
  if (access == nullptr || !access->is_string() || access->get_string().empty()) return Error::coded(kTokenInvalid);
  // A missing token_type, or one that is not a string, is accepted; a string must be "bearer" in
  // any letter case.
  if (const auto* type = object->if_contains("token_type"); type != nullptr && type->is_string()) {
    if (!ascii::equals_ignoring_case(type->get_string(), "bearer")) return Error::coded(kTokenInvalid);
  }
  json::Value expires_at = nullptr;
  // With now at 1000 and a lifetime of 3600 the record says 4600. Without a usable lifetime
  // expires_at stays null.
  if (const auto lifetime = expires_in(*object)) expires_at = saturating_add(now, *lifetime);
  // A server may leave out the refresh token when it renews access, so the previous one is kept
  // unless a new string arrives.
  json::Value refresh = optional_text(previous_refresh_token);
  if (const auto* issued = object->if_contains("refresh_token"); issued != nullptr && issued->is_string()) {
    refresh = *issued;
  }
  json::Object record;
  record.emplace("kind", "oauth2");
  record.emplace("client_id", json::String(client_id));
  // An absent secret is written as null, so the record has the same keys for each kind of client.
  record.emplace("client_secret", optional_text(client_secret));
  record.emplace("access_token", *access);
  record.emplace("refresh_token", std::move(refresh));
  record.emplace("expires_at", std::move(expires_at));
  return json::Value(std::move(record));
}

std::optional<Error> token_refusal(int status, const json::Value& response) {
  const auto* object = response.if_object();
  const auto* error = object != nullptr ? object->if_contains("error") : nullptr;
  // An error member refuses even with status 200. A 2xx answer that is not an object passes here
  // and is refused by token_secret.
  if (status >= 200 && status <= 299 && error == nullptr) return std::nullopt;
  // A failed status without an error text is reported as "server_error".
  const std::string text =
      error != nullptr && error->is_string() ? first_chars(error->get_string(), kErrorTextChars) : "server_error";
  return studio_connections::detailed_failure(kRefused, text);
}

}  // namespace kovra::studio_oauth
