// The methods' reads of a run's row.

#include "kovra/runtime/store/run_lookups.hpp"

#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/submission_status.hpp"

namespace kovra::runtime::store {
namespace {

// Answers questions about runs with single SQL statements, almost all of them reads. A run that is
// not found is an empty optional or false, not an error; errors are left for the database itself.
// Lookups of several columns fill their structs by column position, so a SELECT list and the
// braces that follow it must change together. No transaction is opened here, so a caller that acts
// on an answer must hold its own if the answer has to stay true.
Result<std::optional<std::string>> first_text(sqlite::Statement& stmt) {
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

}  // namespace

Result<std::optional<std::string>> run_conversation_of(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT conversation_id FROM runs WHERE id=?1", run_id));
  return first_text(stmt);
}

Result<std::optional<std::string>> run_status_of(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT status FROM runs WHERE id=?1", run_id));
  return first_text(stmt);
}

Result<std::optional<RunStatusAndProvider>> run_status_and_provider(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT status,provider FROM runs WHERE id=?1", run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<RunStatusAndProvider>();
  return std::optional<RunStatusAndProvider>(
      RunStatusAndProvider{std::string(stmt.column_text(0)), std::string(stmt.column_text(1))});
}

Result<std::optional<RunIdentity>> run_identity(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt,
            detail::bound(db, "SELECT conversation_id, client_request_id, status FROM runs WHERE id=?1", run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<RunIdentity>();
  return std::optional<RunIdentity>(RunIdentity{std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                                                std::string(stmt.column_text(2))});
}

// Empty means either that the run is unknown or that it has some status other than
// waiting_runtime; the caller cannot tell which.
Result<std::optional<std::string>> parked_run_conversation(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt,
            detail::bound(db, "SELECT conversation_id FROM runs WHERE id=?1 AND status='waiting_runtime'", run_id));
  return first_text(stmt);
}

// The inner join passes over runs without a configuration. If the newest run has none, the payload
// of an older configured run is returned.
Result<std::optional<std::string>> newest_run_configuration(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT c.payload FROM runs r JOIN run_configurations c ON c.run_id=r.id "
                                     "WHERE r.conversation_id=?1 ORDER BY r.rowid DESC LIMIT 1",
                                     conversation_id));
  return first_text(stmt);
}

Result<bool> run_waits_on_user(sqlite::Database& db, std::string_view run_id) {
  return detail::ask(db,
                     "SELECT EXISTS(SELECT 1 FROM runs WHERE id=?1 AND "
                     "status='waiting_user')",
                     run_id);
}

// Work counts as in progress if either half holds, so an open submission is enough even when no
// run is live. The status lists are joined into the text because one bound parameter cannot stand
// for a whole IN list.
Result<bool> any_work_in_progress(sqlite::Database& db) {
  return detail::ask(db, "SELECT EXISTS(SELECT 1 FROM runs WHERE status IN " + std::string(kLiveRunStatuses) +
                             ") OR EXISTS(SELECT 1 FROM conversation_submissions WHERE status IN " +
                             std::string(kOpenSubmissionStatusList) + ")");
}

// A run without a configuration is dropped by the join and looks the same as an unknown run.
Result<std::optional<RunForResume>> run_for_resume(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT r.conversation_id,r.status,c.payload FROM runs r JOIN "
                                     "run_configurations c ON c.run_id=r.id WHERE r.id=?1",
                                     run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<RunForResume>();
  return std::optional<RunForResume>(RunForResume{std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                                                  std::string(stmt.column_text(2))});
}

Result<std::optional<RunAccount>> run_account(sqlite::Database& db, std::string_view conversation_id,
                                              std::string_view run_id) {
  // The left join keeps a run that has no configuration, so its provider is still returned. The
  // JSON type is fetched beside the id because the integer alone is ambiguous: an id of 42 reads
  // as integer and 42, while the text "abc" reads as text and 0.
  KOVRA_TRY(auto stmt, db.prepare("SELECT r.provider, json_extract(c.payload,'$.cloud_context.billing_business_id'), "
                                  "json_type(c.payload,'$.cloud_context.billing_business_id') "
                                  "FROM runs r LEFT JOIN run_configurations c ON c.run_id=r.id "
                                  "WHERE r.id=?1 AND r.conversation_id=?2"));
  KOVRA_TRY_VOID(stmt.bind_text(1, run_id));
  // Both ids must match, so a run asked for under the wrong conversation is reported as not found.
  KOVRA_TRY_VOID(stmt.bind_text(2, conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<RunAccount>();
  // The type in column 2 goes into the struct ahead of the id in column 1, so the braces do not
  // follow the SELECT order.
  return std::optional<RunAccount>(
      RunAccount{std::string(stmt.column_text(0)), std::string(stmt.column_text(2)), stmt.column_int64(1)});
}

// Clears the flag only if the run's row already says interrupted, so that status has to be written
// first; for any other status the call changes nothing. Test and update are one statement, so the
// status cannot change between them.
Result<void> settle_interrupted_recovery(sqlite::Database& db, std::string_view run_id) {
  return detail::exec(db,
                      "UPDATE run_recovery SET needs_confirmation=0 WHERE run_id=?1 AND EXISTS "
                      "(SELECT 1 FROM runs WHERE id=?1 AND status='interrupted')",
                      run_id);
}

}  // namespace kovra::runtime::store
