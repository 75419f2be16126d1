#pragma once
// An MCP server's endpoint read as a web address. Domains are taken as written: an endpoint is
// configured by hand and judged as it reads, so an international name is refused rather than
// mapped. A failure carries the code "url" and the parser's own sentence.

#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/tools_common/web_url.hpp"

namespace kovra::tools_mcp {

Result<tools_common::web::Url> parse_endpoint_url(std::string_view text);

}  // namespace kovra::tools_mcp
