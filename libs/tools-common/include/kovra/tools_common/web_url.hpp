#pragma once
// The parts of an absolute web address that the grant and the step checks look at, parsed the way
// browsers do (the URL Standard): scheme, host, port, whether it carries a user name or password,
// and the ASCII serialization of its origin. Paths, queries and fragments are not interpreted.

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

  // "scheme://host[:port]" for a URL with a host; nothing otherwise.
  std::optional<std::string> origin() const;
};

// The parser's own sentence when the text is no absolute URL: "relative URL without a base",
// "empty host", "invalid port number", "invalid international domain name", "invalid domain
// character", "invalid IPv4 address", "invalid IPv6 address" (code "url_invalid").
Result<Url> parse(std::string_view text);

// The IPv4 forms of a host already lower-cased and decoded: whether its last label is a number
// (decimal, or "0x" hexadecimal), in which case the host must read as an IPv4 address; and that
// address in dotted decimal from one to four parts in decimal, octal or hexadecimal ("invalid IPv4
// address" otherwise).
bool ends_in_number(std::string_view host);
Result<std::string> ipv4_host(std::string_view host);

// The scheme's default port, for the special schemes that have one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace kovra::tools_common::web
