// The built-in skill sync at store opening.

#include "kovra/runtime/session/builtin_skill.hpp"

#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/agent_skills/revision_rules.hpp"
#include "kovra/runtime/session/run_skills.hpp"
#include "kovra/runtime/skills/create_studio.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::session {
namespace {

// Whether the store already holds the built-in skill as this program has it: its one row among the
// built-in skills, enabled, naming this revision, whose stored texts are this revision's. Then
// the sync would write what is there, and every start would pay for that.
Result<bool> builtin_current(sqlite::Database& db, std::string_view scope,
                             const std::vector<agent_skills::sqlite::RegistryRow>& rows,
                             const agent_skills::SkillRevision& builtin) {
  const agent_skills::sqlite::RegistryRow* ours = nullptr;
  for (const auto& row : rows) {
    if (row.descriptor.source != skills::kBuiltinSource) continue;
    if (row.descriptor.id != builtin.descriptor.id || ours != nullptr) return false;
    ours = &row;
  }
  const std::string key = agent_skills::operations::revision_key(builtin.descriptor);
  if (ours == nullptr || !ours->enabled || ours->hash != key) return false;
  KOVRA_TRY(auto stored, store::detail::bound(db,
                                              "SELECT bundle,descriptor FROM skill_revisions "
                                              "WHERE scope=?1 AND id=?2 AND hash=?3",
                                              scope, std::string_view(builtin.descriptor.id), key));
  KOVRA_TRY(const bool found, stored.step());
  return found && stored.column_text(0) == builtin.to_json() &&
         stored.column_text(1) == builtin.descriptor.to_json();
}

}  // namespace

Result<void> set_skill_enabled(sqlite::Database& db) {
  KOVRA_TRY(const auto builtin, skills::create_studio_skill());
  const std::string_view scope = session::kSkillScope;
  const std::string_view id = builtin.descriptor.id;
  KOVRA_TRY(auto tx, sqlite::Transaction::begin(db, sqlite::Begin::deferred));
  KOVRA_TRY(const auto rows, agent_skills::sqlite::registry_rows(db, scope));
  KOVRA_TRY(const bool current, builtin_current(db, scope, rows, builtin));
  if (current) return store::detail::commit(tx);
  for (const auto& row : rows) {
    if (row.descriptor.source != skills::kBuiltinSource || row.descriptor.id == id) continue;
    KOVRA_TRY_VOID(store::detail::exec(db, "DELETE FROM skill_registry WHERE scope=?1 AND id=?2",
                                       scope, std::string_view(row.descriptor.id)));
  }
  KOVRA_TRY_VOID(agent_skills::sqlite::install_in_transaction(db, scope, builtin));
  KOVRA_TRY_VOID(store::detail::exec(db, "UPDATE skill_registry SET enabled=?3 WHERE scope=?1 AND id=?2",
                                     scope, id, std::int64_t{1}));
  if (db.changes() != 1) {
    return Error::coded(agent_skills::sqlite::kUnavailable);
  }
  return store::detail::commit(tx);
}

}  // namespace kovra::runtime::session
