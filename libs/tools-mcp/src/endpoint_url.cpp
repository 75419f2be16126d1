// Endpoints through the web address parser.

#include "endpoint_url.hpp"

namespace kovra::tools_mcp {

Result<tools_common::web::Url> parse_endpoint_url(std::string_view text) {
  namespace web = tools_common::web;
  auto url = web::parse(text, web::Domains::ascii_only);
  if (!url) return Error::coded("url", std::move(url).error().message);
  return url;
}

}  // namespace kovra::tools_mcp
