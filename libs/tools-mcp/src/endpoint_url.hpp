#pragma once
// The part of WHATWG URL parsing an endpoint check needs: the scheme, whether user information,
// a query or a fragment is present, and the host in its serialised form (lower case, IPv4 forms
// in dotted decimal, IPv6 in its shortest form inside brackets).

#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::tools_mcp {

struct EndpointUrl {
  std::string scheme;
  std::string host;  // serialised
  std::optional<std::uint16_t> port;
  bool credentials = false;
  bool query = false;
  bool fragment = false;
  std::string path;
};

// Parses an absolute URL without a base. Failures carry the parser's own text.
Result<EndpointUrl> parse_endpoint_url(std::string_view text);

}  // namespace kovra::tools_mcp
