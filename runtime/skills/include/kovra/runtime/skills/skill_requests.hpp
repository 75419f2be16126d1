#pragma once
// The skill request service: the twelve `skill.*` methods of the desktop app, one function each,
// the project trust they rely on, and the views they answer with. Refusals are plain failures
// whose text is their code; methods that change the registry pass the run gate (no run active).
// The git methods (`skill.git.inspect`, `skill.operation`, `skill.cancel`) are in git_installs.hpp.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::skills {

struct SkillService;

inline constexpr std::string_view kRunActive = "skill_run_active";
inline constexpr std::string_view kNoRow = "Query returned no rows";

// The skill methods but the git ones; each value is the reply's result. A method that names a
// managed id (built-in, or a Studio's where it may not be changed) is refused before the run gate.
async::Task<Result<json::Value>> skill_list(std::shared_ptr<services::RuntimeServices> services, json::Value params);
async::Task<Result<json::Value>> skill_get(std::shared_ptr<services::RuntimeServices> services, json::Value params);
async::Task<Result<json::Value>> skill_import(std::shared_ptr<services::RuntimeServices> services, json::Value params);
async::Task<Result<json::Value>> skill_enable(std::shared_ptr<services::RuntimeServices> services, json::Value params);
async::Task<Result<json::Value>> skill_remove(std::shared_ptr<services::RuntimeServices> services, json::Value params);
async::Task<Result<json::Value>> skill_trust(std::shared_ptr<services::RuntimeServices> services, json::Value params);
async::Task<Result<json::Value>> skill_trust_status(std::shared_ptr<services::RuntimeServices> services,
                                                    json::Value params);
// A git skill is updated by a new inspection of the skill service's.
async::Task<Result<json::Value>> skill_update(std::shared_ptr<SkillService> service,
                                              std::shared_ptr<services::RuntimeServices> services, json::Value params);
// `skill.git.install`: the run gate, then the install of the picked candidates.
async::Task<Result<json::Value>> skill_git_install(std::shared_ptr<services::RuntimeServices> services,
                                                   json::Value params);

// {root, directory_identity} of a project record, each null when missing.
json::Value project_trust_identity(const json::Value& project);
// Whether a stored identity text still names the project's current identity.
bool trust_matches(std::string_view stored, const json::Value& project);

// The skills of a trusted project's folder; none when the project is not trusted. The folder must
// still be the recorded one, also when it is opened.
async::Task<Result<std::vector<agent_skills::SkillRevision>>> trusted_project_skills(
    std::shared_ptr<services::RuntimeServices> services, json::Value project);

// The listing rows of `skill.list` from the registry rows of the desktop scope (by id).
Result<json::Array> list_rows(sqlite::Database& db, const std::vector<agent_skills::sqlite::InstalledDescriptor>& rows,
                              const std::optional<std::vector<std::string>>& allow, std::string_view cursor,
                              std::string_view query, std::size_t limit);

// {path, descriptor in catalog form} of each candidate of a stored inspection; unreadable parts null.
json::Array operation_candidates(const json::Array& candidates);

}  // namespace kovra::runtime::skills
