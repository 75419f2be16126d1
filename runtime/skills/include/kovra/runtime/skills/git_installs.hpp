#pragma once
// Skills installed from git repositories: the background inspection of a repository, its
// operation record polled by the app, its cancellation, and the install of picked candidates.

#include <memory>
#include <optional>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/git/http_auth.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::skills {

// The authorization for the GitHub web host: "Authorization: Basic base64(x-access-token:token)"
// with a token; the person's credential helpers kept or emptied as `credential_helpers` says.
Result<kovra::git::HttpAuth> github_auth(std::optional<std::string> token, bool credential_helpers,
                                         std::string_view prefix);

struct SkillService;

// The inspection and its cancellation work on the skill service's running inspections.
async::Task<Result<json::Value>> git_inspect(std::shared_ptr<SkillService> service,
                                             std::shared_ptr<services::RuntimeServices> services, json::Value params);
async::Task<Result<json::Value>> git_operation(std::shared_ptr<services::RuntimeServices> services, json::Value params);
async::Task<Result<json::Value>> git_cancel(std::shared_ptr<SkillService> service,
                                            std::shared_ptr<services::RuntimeServices> services, json::Value params);
// Behind the run gate, which the caller has passed.
async::Task<Result<json::Value>> git_install(std::shared_ptr<services::RuntimeServices> services, json::Value params);

}  // namespace kovra::runtime::skills
