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

namespace kovra::runtime::github_account {

using Services = std::shared_ptr<services::RuntimeServices>;

// The account record as the vault holds it (null when nothing is stored), or the vault's failure.
async::Task<Result<json::Value>> read_record(Services services);

// The token to read GitHub with, or none, or the vault's failure.
async::Task<Result<std::optional<github::account::ResolvedToken>>> read_token(Services services);

async::Task<Result<json::Value>> handle_account(Services services, json::Value params);
async::Task<Result<json::Value>> handle_set(Services services, json::Value params);
async::Task<Result<json::Value>> handle_clear(Services services, json::Value params);
async::Task<Result<json::Value>> handle_machine(Services services, json::Value params);

}  // namespace kovra::runtime::github_account
