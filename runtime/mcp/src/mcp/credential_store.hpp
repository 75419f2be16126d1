#pragma once
// A connection's OAuth credentials in the app's vault (the `oauth` member of its record), for the
// OAuth client: loaded once and cached, saved and cleared through vault requests, and refused
// once the connection's generation has moved, so tokens fetched for an outdated configuration or
// account never reach the vault.

#include <memory>
#include <string>

#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/tools_mcp/oauth.hpp"

namespace kovra::runtime::mcp {

std::shared_ptr<tools_mcp::oauth::CredentialStore> connection_credential_store(std::shared_ptr<McpService> service,
                                                                              std::string connection_id);

}  // namespace kovra::runtime::mcp
