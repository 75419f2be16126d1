// The process records of the shell tool and the skill folders its sandboxed commands read.

#include "kovra/runtime/store/process_store.hpp"

#include "kovra/agent_skills/run_materialization.hpp"
#include "kovra/runtime/store/process_records.hpp"
#include "kovra/runtime/store/skill_runtime.hpp"

namespace kovra::runtime::store {

// Each operation takes the store lock, then hands the work to a free function that uses the held
// store, so the lock lasts until the result is built. Preparing skill folders first needs a root
// derived from the database path: an empty or non-UTF-8 path gives none, and the call fails before
// it takes the lock.
Result<std::vector<std::filesystem::path>> ProcessStore::skill_folders(std::string_view run_id) const {
  auto root = skill_runtime_root(store_->path());
  if (!root) return Error(std::string(kSkillMaterializationUnavailable), std::string(kSkillMaterializationUnavailable));
  auto guard = store_->lock();
  return agent_skills::sqlite::materialize_active(guard.connection(), run_id, *root);
}

Result<void> ProcessStore::save(std::string_view run_id, std::string_view id, std::string_view unit,
                                std::string_view status, const json::Value& payload) const {
  auto guard = store_->lock();
  return upsert_process_record(guard, id, run_id, unit, status, payload);
}

Result<json::Array> ProcessStore::active_records() const {
  auto guard = store_->lock();
  return live_process_payloads(guard);
}

}  // namespace kovra::runtime::store
