#pragma once
// The OAuth 2.0 pieces of a Studio connection that need no network and no runtime: the token
// record the vault keeps, how a token endpoint's answer reads, the authorization address with its
// PKCE challenge, and the loopback redirect the browser brings back (its request head, what it
// means, and the three pages it is answered with).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/crypto.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/studio_contract/connections.hpp"

namespace kovra::studio_oauth {

// The one redirect address of every sign-in: the listener binds this address and port only.
inline constexpr std::string_view kRedirectHost = "127.0.0.1";
inline constexpr std::uint16_t kRedirectPort = 47863;
inline constexpr std::string_view kRedirectPath = "/kovra/studio/oauth";
inline constexpr std::string_view kRedirectUri = "http://127.0.0.1:47863/kovra/studio/oauth";

// Longest `error` text kept from a service, in characters.
inline constexpr std::size_t kErrorTextChars = 64;
// The service refused: the failure's detail is its `error` text.
inline constexpr std::string_view kRefused = "studio_oauth_refused";
// Largest token endpoint answer read.
inline constexpr std::size_t kTokenBodyLimit = 65536;

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The fields as one application/x-www-form-urlencoded text, "&"-joined, in order.
std::string form_encode(const FormFields& fields);

// A form-encoded token answer as a JSON object of text members (a name given twice keeps its last
// value); "studio_oauth_token_invalid" when the body is not UTF-8.
Result<json::Value> read_form_response(std::string_view body);

// Whole seconds since the Unix epoch; 0 before it.
std::int64_t unix_now();

// The token record {kind, client_id, client_secret, access_token, refresh_token, expires_at} from a
// token answer, or "studio_oauth_token_invalid". `expires_at` saturates at the ends of the 64-bit
// range rather than wrapping.
Result<json::Value> token_secret(const json::Value& response, std::int64_t now, std::string_view client_id,
                                 std::optional<std::string_view> client_secret,
                                 std::optional<std::string_view> previous_refresh_token);

// The refusal "studio_oauth_refused: {error}" a token answer carries, when it carries one: a status
// outside 2xx, or an object with an `error` member.
std::optional<Error> token_refusal(int status, const json::Value& response);

// A prepared sign-in. The state and the verifier are 64 lower-case hex digits each, from two
// version 4 UUIDs of the cryptographic generator.
struct AuthorizationStart {
  std::string authorization_url;
  std::string state;
  crypto::SecretBuffer code_verifier;
  std::string client_id;
  std::optional<std::string> client_secret;
};

// base64url without padding of the SHA-256 of the verifier (RFC 7636, S256): 43 characters.
std::string code_challenge(std::string_view verifier);

// The sign-in for an oauth2 declaration with the person's client id and secret (used for a
// `user` client only). A failing random generator fails the sign-in: no weaker value is used.
Result<AuthorizationStart> begin_authorization(const studio_contract::ConnectionDecl& connection,
                                               std::optional<std::string_view> client_id,
                                               std::optional<std::string_view> client_secret);

// What one browser request to the redirect address means.
struct CallbackOutcome {
  enum class Kind { ignored, code, error };
  Kind kind = Kind::ignored;
  std::string text;  // the whole code, or the error's first 64 characters
};
CallbackOutcome read_callback(std::string_view target, std::string_view expected_state);

// The request head of one browser connection, gathered as it arrives.
inline constexpr std::size_t kHeadLimit = 16384;
inline constexpr std::size_t kHeadReadChunk = 1024;
inline constexpr std::chrono::seconds kHeadTimeout{10};

class RequestHead {
 public:
  enum class State { reading, complete, too_large };
  State add(std::string_view bytes);
  State state() const { return state_; }
  // The target of a GET request line; nothing for any other method.
  std::optional<std::string> get_target() const;

 private:
  std::string buffer_;
  State state_ = State::reading;
};

// The pages the browser is answered with: HTTP/1.1, no length, the connection closed after.
enum class CallbackPage { connected, service_refused, failed, not_found };
std::string callback_page(CallbackPage page);

}  // namespace kovra::studio_oauth
