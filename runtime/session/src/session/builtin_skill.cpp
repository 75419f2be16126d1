// The built-in skill sync at store opening.

#include "kovra/runtime/session/builtin_skill.hpp"

#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/agent_skills/revision_rules.hpp"
#include "kovra/runtime/session/run_skills.hpp"
#include "kovra/runtime/skills/create_studio.hpp"
#include "kovra/runtime/store/skill_records.hpp"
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
  KOVRA_TRY(const auto stored, store::skill_records::revision_texts(db, scope, builtin.descriptor.id, key));
  return stored && stored->bundle == builtin.to_json() && stored->descriptor == builtin.descriptor.to_json();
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
    KOVRA_TRY_VOID(store::skill_records::drop_from_registry(db, scope, row.descriptor.id));
  }
  KOVRA_TRY_VOID(agent_skills::sqlite::install_in_transaction(db, scope, builtin));
  KOVRA_TRY(const bool enabled, store::skill_records::enable_in_registry(db, scope, id));
  if (!enabled) return Error::coded(agent_skills::sqlite::kUnavailable);
  return store::detail::commit(tx);
}

}  // namespace kovra::runtime::session
