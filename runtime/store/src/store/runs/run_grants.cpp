// A run's task grant: the grant in force, its change to a new revision, the remote admission of
// the permissions a command acts with, and the run's locale.

#include <boost/json.hpp>

#include "kovra/runtime/store/approvals.hpp"
#include "kovra/runtime/store/remote_authority.hpp"
#include "kovra/runtime/store/run_configurations.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {
namespace {

// Reads and replaces the task grant inside a run's configuration, and reads the project and locale
// kept beside it. revision_of guards both directions: a grant without an integer revision of at
// least 1 is neither returned by run_permissions nor stored by grant_permissions. A new grant is
// written twice, as a row in task_grants and as the payload's permissions member, and one
// transaction keeps the two in step.
Result<std::int64_t> revision_of(const json::Value& permissions) {
  const auto* o = permissions.if_object();
  const auto* r = o ? o->if_contains("revision") : nullptr;
  if (r == nullptr || !(r->is_int64() || r->is_uint64()) || r->to_number<std::int64_t>() < 1) {
    return Error::coded("invalid_permissions", "The task grant has no valid revision");
  }
  return r->to_number<std::int64_t>();
}

}  // namespace

Result<json::Value> run_permissions(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT json_extract(payload, '$.permissions') FROM run_configurations "
                                         "WHERE run_id=?1", run_id));
  KOVRA_TRY(const bool row, stmt.step());
  // A run with no configuration and a configuration with no grant get different error codes, so a
  // caller can tell them apart.
  if (!row) return Error::coded("run_not_configured", "The run has no configuration");
  if (stmt.column_is_null(0)) return Error::coded("invalid_permissions", "The run configuration holds no task grant");
  KOVRA_TRY(auto permissions, json::parse(stmt.column_text(0)));
  KOVRA_TRY_VOID(revision_of(permissions));
  return permissions;
}

Result<json::Value> run_project(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT json_extract(payload,'$.project') FROM run_configurations "
                                         "WHERE run_id=?1", run_id));
  KOVRA_TRY(const bool row, stmt.step());
  // A missing configuration and a missing project both come back as JSON null, not as an error.
  if (!row || stmt.column_is_null(0)) return json::Value(nullptr);
  return json::parse(stmt.column_text(0));
}

Result<void> grant_permissions(Store::Locked& store, std::string_view run_id, const json::Value& permissions,
                               const Collaborators& collaborators) {
  auto& db = store.connection();
  KOVRA_TRY(auto tx, store.transaction());
  KOVRA_TRY(const std::int64_t revision, revision_of(permissions));
  // The authority check runs before the first write, so a refused grant changes neither table nor
  // the pending approvals.
  KOVRA_TRY_VOID(remote::check_run_authority(db, run_id, permissions, collaborators));
  KOVRA_TRY(const auto stored, run_configuration_text(db, run_id));
  if (!stored) return Error::coded("run_not_configured", "The run has no configuration");
  KOVRA_TRY(auto payload, json::parse(*stored));
  if (!payload.is_object()) return Error::coded("invalid_configuration", "The run configuration is not an object");
  // Only this member is replaced, or added if absent. The rest of the configuration is written
  // back with the values just read.
  payload.get_object()["permissions"] = permissions;
  const std::string grant = json::to_string(permissions);
  // The insert names no columns, so it relies on task_grants having exactly three, in the order
  // run, revision, grant text.
  KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO task_grants VALUES(?1, ?2, ?3)",
                              run_id, revision, std::string_view(grant)));
  const std::string text = json::to_string(payload);
  KOVRA_TRY_VOID(replace_run_configuration(db, run_id, text));
  // Approvals still pending were asked for under the previous grant, so they expire in the same
  // transaction that replaces it.
  KOVRA_TRY_VOID(approvals::expire_pending(db, run_id));
  return detail::commit(tx);
}

Result<void> record_remote_scope(sqlite::Database& db, std::string_view command_id, const json::Value& permissions,
                                 const Collaborators& collaborators) {
  // There are two ways to stop here: the check itself can fail, or it can succeed and hand back a
  // refusal, which is turned into an error below.
  KOVRA_TRY(auto refused, collaborators.check_grant(db, command_id, permissions));
  if (refused) return refusal_error(*refused);
  const std::string grant = json::to_string(permissions);
  // The IS NULL condition makes the first recorded grant stick; a later call for the same command
  // leaves it unchanged.
  return detail::exec(db, "UPDATE remote_run_scopes SET permissions=?2 WHERE command_id=?1 AND permissions IS NULL",
                      command_id, std::string_view(grant));
}

// Every failure ends as an empty result, so a caller cannot tell a database error from an unset
// locale. The json_type test lets only text through: a locale stored as the number 7 yields NULL
// and so counts as unset.
std::optional<std::string> run_locale(Store::Locked& store, std::string_view run_id) {
  auto stmt = detail::bound(store.connection(),
                            "SELECT CASE WHEN json_type(payload, '$.settings.locale')='text' THEN "
                            "json_extract(payload, '$.settings.locale') END FROM run_configurations WHERE run_id=?1",
                            run_id);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_is_null(0)) return std::nullopt;
  return std::string(stmt->column_text(0));
}

}  // namespace kovra::runtime::store
