// A run's skills on disk: the checked revisions the run's snapshot holds, written into the run's
// folder before anything of the run reads them there.

#include "kovra/agent_skills/run_materialization.hpp"

#include <algorithm>

#include "kovra/agent_skills/filesystem.hpp"
#include "kovra/agent_skills/run_snapshots.hpp"
#include "kovra/agent_skills/skill_tool_operations.hpp"
#include "store_statements.hpp"

namespace kovra::agent_skills::sqlite {

namespace {

namespace fs = std::filesystem;

// Two skills with identical files share one content folder, since its name is the content hash;
// the list then names it once, at its first position.
void add_once(FolderList& folders, fs::path folder) {
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
}

// Ordering by id makes the order of writing, and of the returned folders, the same on each call.
Result<std::vector<std::string>> active_ids(Connection& db, std::string_view run) {
  return detail::texts(db, "SELECT id FROM skill_snapshots WHERE run=?1 AND active=1 ORDER BY id", run);
}

// The files end up in root, then a folder named by the hash of the run id, then one named by the
// content hash.
Result<void> write_revision(const SkillRevision& revision, std::string_view run, const fs::path& root,
                            FolderList& folders) {
  KOVRA_TRY(fs::path folder, filesystem::materialize(revision, filesystem::run_directory(root, run)));
  add_once(folders, std::move(folder));
  return ok();
}

}  // namespace

// Access is checked before any snapshot is read. A failure midway returns no list, but folders
// written for earlier ids stay on disk.
Result<FolderList> materialize_active(Connection& db, std::string_view run, const fs::path& root) {
  KOVRA_TRY_VOID(ensure_access(db, run));
  KOVRA_TRY(const std::vector<std::string> ids, active_ids(db, run));
  FolderList folders;
  for (const std::string& id : ids) {
    KOVRA_TRY(const SkillRevision revision, snapshot(db, run, id));
    KOVRA_TRY_VOID(write_revision(revision, run, root, folders));
  }
  return folders;
}

Result<FolderList> prepare_materialization(Connection& db, std::string_view run, std::string_view tool,
                                           const json::Value& input, const fs::path& root) {
  // Other tools get an empty list without any database or disk access.
  if (tool != kSkillLoad) return FolderList();
  const json::Value* id = input.is_object() ? input.get_object().if_contains("skill_id") : nullptr;
  if (id == nullptr || !id->is_string()) return Error::coded(kUnavailable);
  const std::string_view skill_id(id->get_string().data(), id->get_string().size());
  // Read before anything is written, so a failed lookup leaves no new folder behind.
  KOVRA_TRY(const SkillRevision requested, snapshot(db, run, skill_id));
  KOVRA_TRY(FolderList folders, materialize_active(db, run, root));
  // The requested skill need not be active yet. If it is, its existing files are only compared and
  // add_once keeps a single entry.
  KOVRA_TRY_VOID(write_revision(requested, run, root, folders));
  return folders;
}

}  // namespace kovra::agent_skills::sqlite
