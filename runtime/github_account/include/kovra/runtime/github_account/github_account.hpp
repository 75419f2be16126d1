#pragma once
// The person's GitHub account as the runtime uses it: the record kept in the app's vault under
// "github" (read with "github.read", written with "github.save", removed with "github.clear"),
// the token it gives, and the four account methods of the desktop wire.

#include <memory>
#include <optional>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/github/account.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::mcp {
struct McpService;
}

namespace kovra::runtime::github_account {

using Services = std::shared_ptr<services::RuntimeServices>;
// The MCP service, whose app vault keeps the record.
using Vault = std::shared_ptr<mcp::McpService>;

// The account record as the vault holds it (null when nothing is stored), or the vault's failure.
async::Task<Result<json::Value>> read_record(Vault vault);

// The token to read GitHub with, or none, or the vault's failure.
async::Task<Result<std::optional<github::account::ResolvedToken>>> read_token(Vault vault, Services services);

async::Task<Result<json::Value>> handle_account(Vault vault, Services services, json::Value params);
async::Task<Result<json::Value>> handle_set(Vault vault, Services services, json::Value params);
async::Task<Result<json::Value>> handle_clear(Vault vault, Services services, json::Value params);
async::Task<Result<json::Value>> handle_machine(Vault vault, Services services, json::Value params);

}  // namespace kovra::runtime::github_account
