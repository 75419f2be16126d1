// The checks, the signed text and the headers of one relay request.

#include "kovra/remote_relay/signed_request.hpp"

#include <array>

#include "kovra/base/crypto.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/uuid.hpp"

namespace kovra::remote_relay {
namespace {

// Supplies what a relay request is checked and signed with: the rules for method and path, the
// text to sign, the nonce and the time. signed_text joins its fields in a fixed order, one per
// line, and ends with the body's hash in place of the body. add_signature puts the same time and
// nonce into the headers.
constexpr std::array<std::string_view, 5> kMethods = {"GET", "PUT", "POST", "PATCH", "DELETE"};

bool is_dot_segment(std::string_view segment) { return segment == "." || segment == ".."; }

// The path part must not hold a segment the URL parser would resolve away.
bool has_dot_segment(std::string_view path_part) {
  std::size_t start = 0;
  // The bound is inclusive so that a path ending in "/" still yields its last, empty segment.
  // "/a/.." is read as "", "a" and "..", and the last one matches.
  while (start <= path_part.size()) {
    const auto slash = path_part.find('/', start);
    const auto end = slash == std::string_view::npos ? path_part.size() : slash;
    if (is_dot_segment(path_part.substr(start, end - start))) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

Result<void> check_path(std::string_view path) {
  const auto invalid = Error::coded(kPathInvalid);
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return invalid;
  if (path.find('#') != std::string_view::npos) return invalid;
  const auto path_part = path.substr(0, path.find('?'));
  // Only the path part is held to this; a query may carry escapes. An encoded dot such as %2e
  // would not match the literal comparison in has_dot_segment, and URL parsers read a backslash as
  // a slash.
  if (path_part.find_first_of("%\\") != std::string_view::npos) return invalid;
  if (has_dot_segment(path_part)) return invalid;
  return {};
}

Result<void> check_method(std::string_view method) {
  for (const auto known : kMethods) {
    if (method == known) return {};
  }
  return Error::coded(kMethodInvalid);
}

// The qualified name is needed: a bare sha256_hex would call this function again without end.
std::string sha256_hex(std::string_view bytes) { return kovra::sha256_hex(bytes); }

std::string signed_text(std::string_view device_id, std::string_view time, std::string_view nonce,
                        std::string_view method, std::string_view path, std::string_view body) {
  std::string text;
  // The 80 covers the hash's 64 hex digits, five line breaks and the seven characters of
  // "/remote", 76 in all.
  text.reserve(device_id.size() + time.size() + nonce.size() + method.size() + path.size() + 80);
  text.append(device_id).append("\n");
  text.append(time).append("\n");
  text.append(nonce).append("\n");
  text.append(method).append("\n");
  text.append("/remote").append(path).append("\n");
  text.append(sha256_hex(body));
  return text;
}

Result<std::string> new_nonce() { return uuid::try_v4(); }

std::string unix_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Whole seconds, cut toward zero: 1999 ms gives "1". A time before the epoch gives "0".
  return std::to_string(seconds < 0 ? 0 : seconds);
}

HttpRequest::~HttpRequest() {
  // The values include the bearer token and the signature that prepare_request put there.
  for (auto& header : headers) crypto::wipe(header.value);
}

}  // namespace kovra::remote_relay
