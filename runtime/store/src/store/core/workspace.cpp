// The workspace and account bindings of a start.

#include "kovra/runtime/store/workspace.hpp"

#include <array>
#include <optional>
#include <string>

#include "kovra/base/uuid.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::workspace {
namespace {

// Ties a store to one workspace identity and one remote account at start, with both recorded as
// rows of `metadata`. `prepare` refuses a malformed or different identity before it opens a
// transaction, then empties the history if asked and records the identity in that same
// transaction. `bind_remote_account` does its work when the account differs from the recorded one,
// and clears the remote state kept under the old one. Both commit last, so the clearing and the
// new binding take effect together.
constexpr std::string_view kPrefix = "workspace:";

// Emptied by the history reset in this order; every other table keeps its rows.
constexpr std::array<std::string_view, 48> kHistoryTables = {
    "history_hits", "history_queries", "history_documents", "history_pending", "history_gaps",
    "history_progress", "history_state", "remote_run_sources", "remote_drafts", "remote_cache",
    "remote_submission_context", "remote_run_scopes", "submission_attempts", "conversation_bindings",
    "conversation_resources", "conversation_submissions", "skill_operations", "skill_resume_bindings",
    "skill_access_revocations", "skill_snapshots", "skill_runs", "action_steps", "device_invocations",
    "tool_outputs", "open_work_reports", "tool_invocations", "input_entries", "queued_inputs", "task_grants",
    "model_streams",
    "process_records", "actions", "approvals", "provider_checkpoints", "run_configurations", "provider_usage",
    "observations", "activities", "runtime_events", "transcript", "summaries", "message_attachments",
    "messages", "runs", "conversations", "remote_conversation_state", "remote_outbox", "remote_receipts"};

// `workspace:` alone passes the prefix test and leaves an empty text for the UUID reader to judge;
// a bare UUID fails at the prefix.
bool valid_workspace_identity(std::string_view identity) {
  if (identity.size() < kPrefix.size() || identity.substr(0, kPrefix.size()) != kPrefix) return false;
  return uuid::reads_as_uuid(identity.substr(kPrefix.size()));
}

// The metadata value of `key`; none for a missing row and for NULL alike.
Result<std::optional<std::string>> workspace_metadata(Store::Locked& store, std::string_view key) {
  KOVRA_TRY(auto stmt, detail::bound(store.connection(), "SELECT value FROM metadata WHERE key=?1", key));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return detail::optional_text(stmt, 0);
}

// Runs inside the caller's transaction. The closing marker is a plain INSERT on a unique key, so a
// second run on the same store would fail there; `prepare` looks for the marker first.
Result<void> reset_workspace_history(sqlite::Database& db) {
  KOVRA_TRY_VOID(db.exec("DELETE FROM metadata WHERE key='remote_initialized'"));
  KOVRA_TRY_VOID(db.exec("UPDATE remote_configuration SET enabled=0,payload='{}'"));
  // A table name cannot be a bound parameter in SQL, so it is joined into the text; the names come
  // from the constant list above and from no input.
  for (const auto table : kHistoryTables) KOVRA_TRY_VOID(db.exec(std::string("DELETE FROM ").append(table)));
  KOVRA_TRY_VOID(db.exec("DELETE FROM metadata WHERE key='device_tools_profile'"));
  return db.exec("INSERT INTO metadata(key,value) VALUES('beta_history_reset_v1','complete')");
}

}  // namespace

Result<void> prepare(Store::Locked& store, std::string_view identity, bool reset,
                     const std::function<void(std::string_view phase)>& report_phase) {
  if (!valid_workspace_identity(identity)) return Error::coded("workspace_invalid", kInvalidIdentity);
  KOVRA_TRY(const auto bound, workspace_metadata(store, "local_workspace"));
  // A missing row or a NULL value lets any well-formed identity bind. Once one is recorded, the
  // upsert below can only write the same value again.
  if (bound && *bound != identity) return Error::coded("workspace_mismatch", kIdentityMismatch);
  auto& db = store.connection();
  KOVRA_TRY(const bool reset_done,
            detail::ask(db, "SELECT EXISTS(SELECT 1 FROM metadata WHERE key='beta_history_reset_v1')"));
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  // SQLite drops this setting at each commit or rollback, so it has to follow the opening of the
  // transaction. Deferred foreign keys are checked at the commit, which lets a delete pass while
  // rows of a later table still refer to it.
  KOVRA_TRY_VOID(db.exec("PRAGMA defer_foreign_keys=ON;"));
  if (reset && !reset_done) {
    // The callback may be empty, and calling an empty `std::function` throws. The phase is
    // reported only when a reset really runs.
    if (report_phase) report_phase("preparing_workspace");
    KOVRA_TRY_VOID(reset_workspace_history(db));
  }
  KOVRA_TRY_VOID(detail::exec(db,
                              "INSERT INTO metadata(key,value) VALUES('local_workspace',?1) "
                              "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                              identity));
  return detail::commit(tx);
}

Result<void> bind_remote_account(Store::Locked& store, std::string_view account) {
  KOVRA_TRY(const auto recorded, workspace_metadata(store, "remote_account"));
  // The same account returns before any write, so a normal restart keeps the outbox and the
  // profile. A first binding has nothing recorded and goes through the full clearing.
  if (recorded && *recorded == account) return ok();
  auto& db = store.connection();
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  KOVRA_TRY_VOID(db.exec("UPDATE remote_configuration SET enabled=0,payload='{}'"));
  KOVRA_TRY_VOID(db.exec("DELETE FROM metadata WHERE key='remote_initialized'"));
  KOVRA_TRY_VOID(db.exec("DELETE FROM remote_outbox"));
  KOVRA_TRY_VOID(db.exec("DELETE FROM metadata WHERE key='device_tools_profile'"));
  KOVRA_TRY_VOID(detail::exec(db,
                              "INSERT INTO metadata(key,value) VALUES('remote_account',?1) "
                              "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                              account));
  return detail::commit(tx);
}

}  // namespace kovra::runtime::store::workspace
