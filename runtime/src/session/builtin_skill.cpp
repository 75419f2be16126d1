// The built-in skill sync at store opening.

#include "kovra/runtime/session/builtin_skill.hpp"

#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/runtime/session/run_skills.hpp"
#include "kovra/runtime/skills/create_studio.hpp"
#include "store/statements.hpp"

namespace kovra::runtime::engine {

// Replaces registry rows of the built-in source whose id differs from the current skill's, then
// installs and enables that skill. Everything runs in one transaction, so a failed step returns
// before the commit.
Result<void> set_skill_enabled(sqlite::Database& db) {
  KOVRA_TRY(const auto builtin, skills::create_studio_skill());
  const std::string_view scope = session::kSkillScope;
  const std::string_view id = builtin.descriptor.id;
  KOVRA_TRY(auto tx, sqlite::Transaction::begin(db, sqlite::Begin::deferred));
  KOVRA_TRY(const auto rows, agent_skills::sqlite::registry_rows(db, scope));
  for (const auto& row : rows) {
    // Rows from other sources are left alone, and the current id is kept for the install below to
    // handle.
    if (row.descriptor.source != skills::kBuiltinSource || row.descriptor.id == id) continue;
    KOVRA_TRY_VOID(store::detail::exec(db, "DELETE FROM skill_registry WHERE scope=?1 AND id=?2",
                                       scope, std::string_view(row.descriptor.id)));
  }
  KOVRA_TRY_VOID(agent_skills::sqlite::install_in_transaction(db, scope, builtin));
  KOVRA_TRY_VOID(store::detail::exec(db, "UPDATE skill_registry SET enabled=?3 WHERE scope=?1 AND id=?2",
                                     scope, id, std::int64_t{1}));
  // The count belongs to the update just above: zero means no row with this scope and id exists to
  // enable.
  if (db.changes() != 1) {
    return Error(std::string(agent_skills::sqlite::kUnavailable), std::string(agent_skills::sqlite::kUnavailable));
  }
  return store::detail::commit(tx);
}

}  // namespace kovra::runtime::engine
