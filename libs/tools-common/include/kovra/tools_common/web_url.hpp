#pragma once
// The parts of an absolute web address that the grant, the step and the endpoint checks look at,
// parsed the way browsers do (the URL Standard): scheme, host, port, whether it carries a user name
// or password, a query or a fragment, the ASCII serialization of its origin, and the path of a
// special URL with its dot segments resolved. Queries and fragments are not interpreted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::tools_common::web {

struct Url {
  std::string scheme;                 // lower-cased
  std::optional<std::string> host;    // serialized: lower-case ASCII (punycode), IPv4 dotted, IPv6 in brackets
  std::optional<std::uint16_t> port;  // nothing when absent or the scheme's default
  bool credentials = false;           // a user name or a password is present
  bool query = false;                 // a "?" is present, even with nothing after it
  bool fragment = false;              // a "#" is present, even with nothing after it
  // For http, https, ws, wss and ftp: the serialized path ("/" when empty), "\\" read as "/", "."
  // and ".." segments (also as "%2e") resolved, bytes outside the path set percent-encoded.
  // Empty for other schemes.
  std::string path;

  // "scheme://host[:port]" for a URL with a host; nothing otherwise.
  std::optional<std::string> origin() const;
};

// How the domain of a special URL is read: mapped to ASCII as browsers do (UTS #46, so "Bücher.de"
// is "xn--bcher-kva.de"), or taken as written, where any byte outside ASCII, percent-encoded or not,
// is "invalid international domain name" and only ASCII letters are lower-cased.
enum class Domains { mapped, ascii_only };

// The parser's own sentence when the text is no absolute URL: "relative URL without a base",
// "empty host", "invalid port number", "invalid international domain name", "invalid domain
// character", "invalid IPv4 address", "invalid IPv6 address" (code "url_invalid"). A host whose last
// label is a number must read as an IPv4 address (kovra/base/hosts.hpp, the URL form).
Result<Url> parse(std::string_view text, Domains domains = Domains::mapped);

// The text the parser reads: leading and trailing C0 controls and spaces gone, and tabs and line
// breaks anywhere.
std::string cleaned(std::string_view text);

// The scheme's default port, for the special schemes that have one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace kovra::tools_common::web
