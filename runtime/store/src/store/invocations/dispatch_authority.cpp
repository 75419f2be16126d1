// The dispatch-authority re-check and its one-slot cache.

#include "kovra/runtime/store/dispatch_authority.hpp"

#include <vector>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_skills/run_snapshots.hpp"
#include "kovra/runtime/store/remote_authority.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::dispatch_authority {
namespace {

// The cached snapshot when it was made for `run_id` and nothing it depends on moved since.
std::optional<Snapshot> cached(Store::Locked& store, std::string_view run_id) {
  const auto& state = store.state();
  // The slot holds a single run, so a lookup for another run misses and its recheck then replaces
  // the entry.
  if (!state.authority || state.authority->run_id != run_id) return std::nullopt;
  const auto& snapshot = state.authority->snapshot;
  const auto& counters = *state.counters;
  if (counters.value(Counter::run_state) != snapshot.task_counter) return std::nullopt;
  // The remote counter matters only to a run that came from remote commands; for others, remote
  // changes leave the snapshot valid.
  if (snapshot.remote && counters.value(Counter::remote) != snapshot.remote_counter) return std::nullopt;
  if (counters.value(Counter::skill_access) != snapshot.skill_counter) return std::nullopt;
  return snapshot;
}

Result<bool> run_is_running(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT status='running' FROM runs WHERE id=?1", run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Error::coded("not_found", "Query returned no rows");
  return stmt.column_int64(0) != 0;
}

// Zero stands for no usable revision: permissions that are not an object, a missing member, a
// negative number or a non-integer all give it.
std::uint32_t revision_in(const json::Value& permissions) {
  const auto* object = permissions.if_object();
  const auto* revision = object != nullptr ? object->if_contains("revision") : nullptr;
  if (revision == nullptr) return 0;
  if (revision->is_uint64()) return static_cast<std::uint32_t>(revision->get_uint64());
  if (revision->is_int64() && revision->get_int64() >= 0) return static_cast<std::uint32_t>(revision->get_int64());
  return 0;
}

}  // namespace

Error grant_changed() {
  return agent_core::failure::make(kGrantChangedName, "grant_changed", std::string(kGrantChanged));
}

bool is_grant_changed(const Error& error) { return agent_core::failure::is(error, kGrantChangedName); }

// Runs the full check inside the caller's open transaction, or returns the cached snapshot if its
// counters still match. The checks go from run status to skill access to the scope of each
// originating command, and the first refusal ends the call.
Result<Snapshot> recheck(Store::Locked& store, std::string_view run_id, const Collaborators& collaborators) {
  auto& db = store.connection();
  // SQLite is in autocommit mode exactly when no transaction is open, so this refuses a caller
  // without one, even when the cache would have answered.
  if (db.autocommit()) return Error::coded("transaction_required", run_recovery::kDispatchNeedsTransaction);
  if (auto hit = cached(store, run_id)) return *hit;
  KOVRA_TRY(const bool running, run_is_running(db, run_id));
  KOVRA_TRY(const auto refusal, run_recovery::require_dispatchable(db, run_id, running));
  // A refusal comes back as a value of a successful query, apart from database errors, and becomes
  // an error here.
  if (refusal) return refusal->error();
  KOVRA_TRY_VOID(agent_skills::sqlite::ensure_access(db, run_id));
  KOVRA_TRY(const auto permissions, run_permissions(db, run_id));
  KOVRA_TRY(const auto commands, remote::run_origin(db, run_id));
  // Each command behind the run must allow its permissions; a run with no commands skips the loop
  // and is cached as not remote.
  for (const auto& command : commands) {
    KOVRA_TRY(const auto refused, collaborators.check_command_scope(db, command, permissions));
    if (refused) return refusal_error(*refused);
  }
  // Read after the checks, so a counter moved by the checks themselves does not make the new
  // snapshot stale at once.
  const auto& counters = *store.state().counters;
  Snapshot snapshot;
  snapshot.task_counter = counters.value(Counter::run_state);
  snapshot.skill_counter = counters.value(Counter::skill_access);
  snapshot.remote = !commands.empty();
  if (snapshot.remote) snapshot.remote_counter = counters.value(Counter::remote);
  snapshot.grant_revision = revision_in(permissions);
  // Reached only when every check passed; a refusal never fills the slot.
  store.state().authority = AuthoritySlot{std::string(run_id), snapshot};
  return snapshot;
}

// Confirms that the grant is still at the revision the caller worked from. A cache hit needs no
// transaction; a miss opens and commits one, because recheck demands it. With revision 3 in force
// and 2 expected, the result is the grant-changed error.
Result<void> recheck_in_transaction(Store::Locked& store, std::string_view run_id, std::uint32_t expected,
                                    const Collaborators& collaborators) {
  std::uint32_t revision = 0;
  if (auto hit = cached(store, run_id)) {
    revision = hit->grant_revision;
  } else {
    KOVRA_TRY(auto tx, store.transaction());
    KOVRA_TRY(const auto snapshot, recheck(store, run_id, collaborators));
    KOVRA_TRY_VOID(detail::commit(tx));
    revision = snapshot.grant_revision;
  }
  if (revision != expected) return grant_changed();
  return ok();
}

}  // namespace kovra::runtime::store::dispatch_authority
