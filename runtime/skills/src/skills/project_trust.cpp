// Project trust: the identity a trust is bound to, the trust test, and the skills of a trusted
// project's folder, read only from the very folder that was recorded.

#include <fcntl.h>
#include <unistd.h>

#include "kovra/agent_skills/filesystem.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/runtime/projects/project_folders.hpp"
#include "kovra/runtime/skills/skill_requests.hpp"
#include "kovra/runtime/store/skill_records.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::runtime::skills {
namespace {

// A value that is no object and a member that is absent both read as null, so callers need no
// failure path.
json::Value member_or_null(const json::Value& value, std::string_view name) {
  const auto* object = value.if_object();
  if (object == nullptr) return nullptr;
  const auto* member = object->if_contains(name);
  return member == nullptr ? json::Value(nullptr) : *member;
}

Result<std::optional<std::string>> stored_identity(store::Store::Locked& store, std::string_view project) {
  return store::skill_records::project_trust(store.connection(), project);
}

// Steps after the trust test, off the store: the recorded folder, opened, must be the recorded one.
Result<std::vector<agent_skills::SkillRevision>> read_trusted_folder(const json::Value& project,
                                                                     const std::string& id) {
  KOVRA_TRY_VOID(projects::check_folder_identity(project));
  const auto root = member_or_null(project, "root");
  const std::string path = root.is_string() ? std::string(root.get_string()) : std::string();
  // c_str() would end at an embedded NUL and a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) return fd::os_error(EINVAL);
  // O_DIRECTORY refuses a plain file. A project without a text root has an empty path, which open
  // rejects as well.
  Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fd::os_error(errno);
  // The first check went by the project's record, and the folder at that path could be swapped
  // before the open. This one asks the open descriptor, and discovery reads through the same
  // descriptor, so the folder tested is the folder read.
  KOVRA_TRY(const auto identity, tools_files::identity::held_directory_identity(folder.get()));
  if (identity != member_or_null(project, "directory_identity")) return Error::coded("skill_project_replaced");
  // The "project-" source is what the listing recognises project skills by; project id 42 gives
  // "project-42".
  return agent_skills::filesystem::discover_project(folder.get(), "project-" + id);
}

}  // namespace

// Used both to write a trust and to test it, so a change to its members makes trusts stored
// earlier stop matching.
json::Value project_trust_identity(const json::Value& project) {
  return json::Object{{"root", member_or_null(project, "root")},
                      {"directory_identity", member_or_null(project, "directory_identity")}};
}

// Compares parsed values, so spacing in the stored text does not matter. Text that does not parse
// counts as no trust.
bool trust_matches(std::string_view stored, const json::Value& project) {
  auto value = json::parse(stored);
  return value && *value == project_trust_identity(project);
}

// A project without a text id, without a trust or with a changed identity gives an empty list, not
// an error. Failures come only from the store or from reading the folder, which runs on the
// blocking pool after the store job has ended.
async::Task<Result<std::vector<agent_skills::SkillRevision>>> trusted_project_skills(
    std::shared_ptr<services::RuntimeServices> services, json::Value project) {
  using Skills = std::vector<agent_skills::SkillRevision>;
  const auto id = member_or_null(project, "id");
  if (!id.is_string()) co_return Skills();
  const std::string project_id(id.get_string());
  auto lookup = [project_id](store::Store::Locked& store) { return stored_identity(store, project_id); };
  auto stored = co_await store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(lookup));
  if (!stored) co_return stored.error();
  if (!*stored || !trust_matches(**stored, project)) co_return Skills();
  auto read = [project, project_id] { return read_trusted_folder(project, project_id); };
  auto reading = async::run_blocking(services->blocking, std::move(read));
  co_return co_await std::move(reading);
}

}  // namespace kovra::runtime::skills
