#pragma once
// Finding a protected MCP server's authorization server: the challenge of the endpoint, the
// protected-resource metadata (RFC 9728), then the authorization server's metadata (RFC 8414 or
// OpenID Connect discovery), falling back to fixed paths under the endpoint's origin.

#include "kovra/tools_mcp/oauth.hpp"

namespace kovra::tools_mcp::oauth {

async::Task<Result<ServerMetadata>> discover(std::string endpoint, AddressPolicy policy);

}  // namespace kovra::tools_mcp::oauth
