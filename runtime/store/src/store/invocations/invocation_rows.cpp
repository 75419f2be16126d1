// The journal's reads and moves of a tool call's row.

#include "kovra/runtime/store/invocation_rows.hpp"

#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::invocations {

// Reads and moves the stored row of a tool call, keyed by invocation id, with each function
// issuing its own statement and leaving transactions to the caller. A call goes from planned to
// validated here and ends as finalized with a result sequence, while the readers gather what a
// caller needs to start, finish, fail or recover it. Lists come back in call order, so calls can
// be worked through in the sequence they were made.
Result<bool> is_planned(sqlite::Database& db, std::string_view invocation_id) {
  return detail::ask(db, "SELECT EXISTS(SELECT 1 FROM tool_invocations WHERE id=?1 AND state='planned')",
                     invocation_id);
}

// Test and move are one statement, so of two callers validating the same call only one gets true.
// False covers both a missing row and a call no longer planned.
Result<bool> validate_planned(sqlite::Database& db, std::string_view invocation_id) {
  KOVRA_TRY_VOID(
      detail::exec(db, "UPDATE tool_invocations SET state='validated' WHERE id=?1 AND state='planned'", invocation_id));
  return db.changes() == 1;
}

// A missing row is an empty optional here, whereas call_arguments and failed_call treat it as an
// error.
Result<std::optional<StartedCall>> started_call(sqlite::Database& db, std::string_view invocation_id) {
  KOVRA_TRY(auto stmt,
            detail::bound(db, "SELECT run_id, call_id, tool, response_id, arguments FROM tool_invocations WHERE id=?1",
                          invocation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<StartedCall>();
  return std::optional<StartedCall>(StartedCall{std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                                                std::string(stmt.column_text(2)), std::string(stmt.column_text(3)),
                                                std::string(stmt.column_text(4))});
}

Result<std::string> call_arguments(sqlite::Database& db, std::string_view invocation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT arguments FROM tool_invocations WHERE id=?1", invocation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return sqlite::no_row_error();
  return std::string(stmt.column_text(0));
}

Result<std::optional<FinishingCall>> finishing_call(sqlite::Database& db, std::string_view invocation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT conversation_id,run_id,call_id,tool,result_sequence,response_id "
                                     "FROM tool_invocations WHERE id=?1",
                                     invocation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<FinishingCall>();
  // The last two values are read out of column order: response_id is column 5, and column 4, the
  // result sequence, is reduced to whether it is set.
  return std::optional<FinishingCall>(FinishingCall{
      std::string(stmt.column_text(0)), std::string(stmt.column_text(1)), std::string(stmt.column_text(2)),
      std::string(stmt.column_text(3)), std::string(stmt.column_text(5)), !stmt.column_is_null(4)});
}

// The update has no state condition: it overwrites an earlier result and succeeds even if no row
// matches, so the caller must have decided that the call may end. Setting the sequence also takes
// the row out of unsettled_calls.
Result<void> finalize_call(sqlite::Database& db, std::string_view invocation_id, std::string_view result,
                           std::int64_t result_sequence) {
  return detail::exec(db, "UPDATE tool_invocations SET state='finalized',result=?2,result_sequence=?3 WHERE id=?1",
                      invocation_id, result, result_sequence);
}

// Applies only while no step row exists, because a journaled step may already have been sent and
// its action can then no longer be called unsent. An action that already holds a result is left
// alone, and one already rejected without a result still receives it. Changing no row counts as
// success.
Result<void> reject_unsent_action(sqlite::Database& db, std::string_view invocation_id, std::string_view result) {
  return detail::exec(db,
                      "UPDATE actions SET status='rejected',result=?2 WHERE id=?1 AND result IS NULL AND status IN "
                      "('prepared','executing','uncertain','rejected') AND NOT EXISTS(SELECT 1 FROM action_steps WHERE "
                      "invocation_id=?1)",
                      invocation_id, result);
}

// Gathers the call's state along with whether an action row and step rows exist, in one query, so
// all the fields describe the same moment.
Result<FailedCall> failed_call(sqlite::Database& db, std::string_view invocation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT state,result,tool,metadata,EXISTS(SELECT 1 FROM actions WHERE "
                                     "id=?1),EXISTS(SELECT 1 FROM action_steps WHERE invocation_id=?1) FROM "
                                     "tool_invocations WHERE id=?1",
                                     invocation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return sqlite::no_row_error();
  FailedCall out;
  out.state = stmt.column_text(0);
  // Result and metadata may be NULL in the row and are kept apart from empty text.
  out.result = detail::optional_text(stmt, 1);
  out.tool = stmt.column_text(2);
  out.metadata = detail::optional_text(stmt, 3);
  out.has_action = stmt.column_int64(4) != 0;
  out.has_steps = stmt.column_int64(5) != 0;
  return out;
}

// Lists calls that have no result sequence yet, for one run or, without a run id, for all runs: a
// NULL parameter makes the run condition true for each row.
Result<std::vector<UnsettledCall>> unsettled_calls(sqlite::Database& db, const std::optional<std::string>& run_id) {
  KOVRA_TRY(auto stmt,
            detail::bound(db,
                          "SELECT i.id,i.state,i.result,a.status,a.result,i.metadata,i.tool,EXISTS(SELECT 1 "
                          "FROM action_steps s WHERE s.invocation_id=i.id) FROM tool_invocations i LEFT JOIN "
                          "actions a ON a.id=i.id WHERE i.result_sequence IS NULL AND (?1 IS NULL OR "
                          "i.run_id=?1) ORDER BY i.call_sequence,i.ordinal",
                          run_id));
  std::vector<UnsettledCall> out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    UnsettledCall call;
    call.id = stmt.column_text(0);
    call.state = stmt.column_text(1);
    call.result = detail::optional_text(stmt, 2);
    // The left join keeps calls that never got an action row; for them the action's status and
    // result are both NULL.
    call.action_status = detail::optional_text(stmt, 3);
    call.action_result = detail::optional_text(stmt, 4);
    call.metadata = detail::optional_text(stmt, 5);
    call.tool = stmt.column_text(6);
    call.has_steps = stmt.column_int64(7) != 0;
    out.push_back(std::move(call));
  }
}

Result<std::vector<UnresolvedCall>> unresolved_calls(sqlite::Database& db, std::string_view conversation_id) {
  // Built once and reused. INDEXED BY makes SQLite fail the statement if the index is missing or
  // cannot serve the query, so the index definition and the condition must be changed together.
  static const std::string sql = "SELECT id,run_id,response_id,call_id,tool,arguments,metadata,state FROM "
                                 "tool_invocations INDEXED BY " + std::string(kUnresolvedCallsIndex) +
                                 " WHERE conversation_id=?1 AND " + std::string(kUnresolvedCallCondition) +
                                 " ORDER BY call_sequence,ordinal";
  KOVRA_TRY(auto stmt, detail::bound(db, sql, conversation_id));
  std::vector<UnresolvedCall> out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    UnresolvedCall call;
    call.id = stmt.column_text(0);
    call.run_id = stmt.column_text(1);
    call.response_id = stmt.column_text(2);
    call.call_id = stmt.column_text(3);
    call.tool = stmt.column_text(4);
    call.arguments = stmt.column_text(5);
    call.metadata = detail::optional_text(stmt, 6);
    // The state is returned because the shared condition, not this function, decides which states
    // count as unresolved.
    call.state = stmt.column_text(7);
    out.push_back(std::move(call));
  }
}

}  // namespace kovra::runtime::store::invocations
