#pragma once
// One relay request before it leaves, and what it answers. A signed request proves with the device
// key that this device made it at this time: the signature covers the device id, the time, a fresh
// nonce, the method, the path under "/remote" and the digest of the body bytes exactly as sent, so
// the body is serialised once and those bytes are both hashed and sent.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/remote_relay/device_key.hpp"

namespace kovra::remote_relay {

inline constexpr std::string_view kPathInvalid = "remote_path_invalid";
inline constexpr std::string_view kMethodInvalid = "remote_method_invalid";
// The relay's own code for a device it does not know (its registration is gone there), and this
// runtime's for a device key it does not hold.
inline constexpr std::string_view kDeviceUnavailable = "remote_device_unavailable";

// Bytes sent as they are ("application/octet-stream"), as opposed to a JSON body.
struct Bytes {
  std::string data;
};

struct SignedRequest {
  std::string method;  // "GET", "PUT", "POST", "PATCH" or "DELETE"
  std::string path;    // under "/remote", beginning with "/", optionally "?" and a query
  std::variant<std::monostate, json::Value, Bytes> body;
  bool sign = false;  // add the X-Remote headers (and register the device first)
  bool raw = false;   // keep a successful reply as bytes, and allow the long time-out
};

// Why a relay request failed. `status` is the HTTP status of a non-success reply (the relay's code
// or "remote_service_error"); plain failures (transport, limits, checks) have none. The failure
// reaches the desktop app as a plain failure whose text is its code.
struct RelayFailure {
  Error error;
  std::optional<std::uint16_t> status;
  // The relay itself refused the request because it does not know this device; set only where its
  // reply is read.
  bool device_unknown = false;

  static RelayFailure coded(Error::Code code, std::optional<std::uint16_t> status = std::nullopt) {
    return RelayFailure{Error::coded(code), status, false};
  }
  static RelayFailure plain(Error error) { return RelayFailure{std::move(error), std::nullopt, false}; }
  const std::string& code() const noexcept { return error.code; }
};

// A successful reply: JSON, or bytes when the request had the raw flag.
using RelayReply = std::variant<json::Value, Bytes>;

// The reply of a relay request, or its failure with the HTTP status kept.
template <class T>
class [[nodiscard]] RelayResult {
 public:
  RelayResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}         // NOLINT implicit
  RelayResult(RelayFailure failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT implicit

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const RelayFailure& failure() const& { return std::get<1>(v_); }
  RelayFailure&& failure() && { return std::get<1>(std::move(v_)); }
  // The failure as callers that need no status pass it on.
  const Error& error() const& { return failure().error; }

 private:
  std::variant<T, RelayFailure> v_;
};

// The path check, before anything else of a request: non-empty, beginning with "/" but not "//";
// before the first "?", no "." or ".." segment and no "%" or "\" (the URL parser would turn "%2e"
// into a dot segment and "\" into "/", and the bearer token would leave "/remote"); no "#"
// anywhere. Empty segments are allowed and the query is not otherwise examined.
// Failure: "remote_path_invalid".
Result<void> check_path(std::string_view path);

// Exactly one of "GET", "PUT", "POST", "PATCH", "DELETE"; else "remote_method_invalid".
Result<void> check_method(std::string_view method);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The six fields a signature covers, joined by "\n" with no trailing line feed:
// device id, whole seconds since the epoch, nonce, method, "/remote" + path (query included,
// unencoded), sha256_hex(body bytes).
std::string signed_text(std::string_view device_id, std::string_view time, std::string_view nonce,
                        std::string_view method, std::string_view path, std::string_view body);

// A fresh nonce: a version 4 UUID in lower-case hyphenated form.
Result<std::string> new_nonce();

// Whole seconds since 1970-01-01 UTC in decimal, without sign or leading zeros (before the epoch: "0").
std::string unix_seconds(std::chrono::system_clock::time_point now);

struct Header {
  std::string name;
  std::string value;
};

// Where relay requests go: always the loopback HTTP endpoint the link names.
struct RelayEndpoint {
  std::string host;  // "127.0.0.1"
  std::uint16_t port = 0;
};

// What the HTTP exchange sends: the encoded target, our headers in order, the body bytes and the
// whole-exchange deadline. Header values hold the bearer token and the signature, so they are
// wiped when the request goes away.
struct HttpRequest {
  std::string method;
  std::string target;  // "/remote" + path, percent-encoded as the URL standard encodes it
  std::vector<Header> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds deadline{30000};
  bool raw = false;

  HttpRequest() = default;
  HttpRequest(HttpRequest&&) noexcept = default;
  HttpRequest& operator=(HttpRequest&&) noexcept = default;
  ~HttpRequest();
};

inline constexpr std::chrono::milliseconds kRequestDeadline{30000};
inline constexpr std::chrono::milliseconds kTransferDeadline{120000};

// Builds what leaves for `request` (steps after the path and method checks, registration and the
// link): the body serialised once, the target under "/remote", "Authorization" and "Content-Type",
// the deadline (120 s for a bytes body or the raw flag, else 30 s), and for a signed request the
// four X-Remote headers over a fresh nonce and the time `now`. `key` is needed only when the request
// is signed; a signed request without one fails with "remote_device_unavailable".
Result<HttpRequest> prepare_request(const SignedRequest& request, std::string_view token, const DeviceKey* key,
                                    std::chrono::system_clock::time_point now);

// The request target of `path` under "/remote": its path part percent-encoded with the URL
// standard's path set, its query with the query set (and "'", as for special schemes).
std::string request_target(std::string_view path);

}  // namespace kovra::remote_relay
