// The skill tool calls of a run, as one journal job: the run's skill folders are prepared under
// "skill-runtime" beside the state database, the skills library carries the call out and records
// it, and a load's answer is completed with the folders the run's processes can read.

#include <filesystem>
#include <optional>

#include "kovra/agent_skills/run_materialization.hpp"
#include "kovra/agent_skills/skill_tool_operations.hpp"
#include "kovra/agent_skills/skill_tool_runner.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"

namespace kovra::runtime::journal {
namespace {

namespace fs = std::filesystem;
namespace skills = agent_skills::sqlite;

constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// Where the run's skill files go: beside the state database file; none when the database has no
// file path that reads as UTF-8.
std::optional<fs::path> skill_root(const fs::path& database) {
  if (database.empty() || !unicode::is_valid_utf8(database.native())) return std::nullopt;
  return database.parent_path() / "skill-runtime";
}

Result<std::string> path_text(const fs::path& folder) {
  if (!unicode::is_valid_utf8(folder.native())) return Error::coded("invalid_utf8_path", kInvalidUtf8Path);
  return folder.native();
}

// Whether the folder's last component is a plain name equal to the content hash.
bool named_by(const fs::path& folder, std::string_view hash) {
  const fs::path last = folder.filename();
  if (last.empty() || last == "." || last == "..") return false;
  return last.native() == hash;
}

// The folders a load prepared, added to its answer.
Result<void> add_roots(json::Object& answer, const skills::FolderList& folders) {
  const json::Value* hash = answer.if_contains("content_hash");
  if (hash != nullptr && hash->is_string()) {
    const std::string_view text(hash->get_string().data(), hash->get_string().size());
    for (const fs::path& folder : folders) {
      if (!named_by(folder, text)) continue;
      KOVRA_TRY(std::string root, path_text(folder));
      answer["sandbox_resource_root"] = root;
      break;
    }
  }
  json::Array roots;
  for (const fs::path& folder : folders) {
    KOVRA_TRY(std::string root, path_text(folder));
    roots.emplace_back(root);
  }
  answer["host_resource_roots"] = std::move(roots);
  return ok();
}

}  // namespace

Task<Result<json::Value>> RuntimeJournal::run_skill_tool(std::string run_id, std::string call_id, std::string name,
                                                         json::Value arguments, ports::SkillBudgetCheck budget) {
  std::optional<fs::path> root = skill_root(db_->store->path());
  return job(JobKind::plain, [run_id = std::move(run_id), call_id = std::move(call_id), name = std::move(name),
                              arguments = std::move(arguments), budget = std::move(budget), root = std::move(root)](
                                 store::Store::Locked& store, store::EventFeed&) -> Result<json::Value> {
    auto& db = store.connection();
    skills::FolderList folders;
    if (root) {
      KOVRA_TRY(skills::FolderList prepared, skills::prepare_materialization(db, run_id, name, arguments, *root));
      folders = std::move(prepared);
    }
    KOVRA_TRY(json::Value answer, skills::execute(db, run_id, call_id, name, arguments, budget));
    if (name != agent_skills::kSkillLoad || !answer.is_object()) return answer;
    KOVRA_TRY_VOID(add_roots(answer.get_object(), folders));
    return answer;
  });
}

}  // namespace kovra::runtime::journal
