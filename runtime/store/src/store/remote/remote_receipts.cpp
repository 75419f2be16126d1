// The receipts of relayed commands and what an interrupted command left behind. A final receipt
// ("applied", "rejected") is never settled again: a later copy refused under the same id must not
// turn an applied command into a rejected one, or the person may redo it.

#include "kovra/runtime/store/remote_receipts.hpp"

#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"
#include "kovra/runtime/store/submissions.hpp"

namespace kovra::runtime::store::remote {
namespace {

// The code for both places that need a stored receipt and find none: an applied outcome in
// finish_receipt, and mark_uncertain.
constexpr std::string_view kCommandUnavailable = "remote_command_unavailable";

// Absent text and text that does not parse both become JSON null, so a reply can still be built
// around a result that cannot be read.
json::Value parsed_result(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = json::parse(*text);
  return parsed ? std::move(*parsed) : json::Value(nullptr);
}

// The reply carries the same four keys whatever the state; a missing result or error is an
// explicit null, not a left-out key.
json::Value receipt_reply(std::string_view id, std::string_view status, const std::optional<std::string>& result,
                          const std::optional<std::string>& error) {
  json::Object reply;
  reply["command_id"] = id;
  reply["status"] = status;
  reply["result"] = parsed_result(result);
  reply["error"] = error ? json::Value(*error) : json::Value(nullptr);
  return reply;
}

// Owned copies of the columns, so the row can be used after its statement is gone.
struct ReceiptRow {
  std::string fingerprint;
  std::string status;
  std::optional<std::string> result;
  std::optional<std::string> error;
};

// An empty optional means that no receipt has this id; an Error means that the query itself
// failed.
Result<std::optional<ReceiptRow>> receipt_row(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt,
            detail::bound(db, "SELECT fingerprint, status, result, error FROM remote_receipts WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<ReceiptRow>();
  return std::optional<ReceiptRow>(ReceiptRow{std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                                              detail::optional_text(stmt, 2), detail::optional_text(stmt, 3)});
}

// The other two statuses, 'accepted' and 'uncertain', are open: finish_receipt may still settle
// them.
bool is_final(std::string_view status) { return status == "applied" || status == "rejected"; }

bool is_code_char(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

}  // namespace

// The receipt starts as 'accepted', with neither result nor error. The INSERT has no conflict
// clause; telling a repeated command from a new one is the work of lookup_receipt.
Result<void> insert_receipt(sqlite::Database& db, std::string_view command_id, std::string_view fingerprint) {
  const std::string now = now_rfc3339();
  return detail::exec(db,
                      "INSERT INTO remote_receipts(id, fingerprint, status, created_at) VALUES(?1, ?2, 'accepted', ?3)",
                      command_id, fingerprint, std::string_view(now));
}

// Empty when the id is new, the stored reply when id and fingerprint both match, and a conflict
// error when the id was taken with another fingerprint. A repeat of a command still open gets its
// 'accepted' reply with a null result.
Result<std::optional<json::Value>> lookup_receipt(sqlite::Database& db, std::string_view command_id,
                                                  std::string_view fingerprint) {
  KOVRA_TRY(auto row, receipt_row(db, command_id));
  if (!row) return std::optional<json::Value>();
  if (row->fingerprint != fingerprint) return Error::coded("remote_command_conflict");
  return std::optional<json::Value>(receipt_reply(command_id, row->status, row->result, row->error));
}

// The stored row wins over the outcome passed in: a late Error for a command already 'applied'
// returns the stored 'applied' reply with its result.
Result<json::Value> finish_receipt(sqlite::Database& db, std::string_view command_id, const Outcome& outcome) {
  const bool applied = std::holds_alternative<json::Value>(outcome);
  std::optional<std::string> result;
  std::optional<std::string> error;
  if (applied) {
    result = json::to_string(std::get<json::Value>(outcome));
  } else {
    error = std::get<Error>(outcome).message;
  }
  const std::string_view status = applied ? "applied" : "rejected";
  KOVRA_TRY(auto row, receipt_row(db, command_id));
  if (!row) {
    // A result with nothing stored would claim an effect no receipt records.
    if (applied) return Error::coded(kCommandUnavailable);
    // A rejection claims no effect, so it can be answered without a stored receipt.
    return receipt_reply(command_id, status, result, error);
  }
  if (is_final(row->status)) return receipt_reply(command_id, row->status, row->result, row->error);
  // The status filter repeats the is_final test in SQL, so this statement cannot overwrite a final
  // row. Settling an 'uncertain' receipt also replaces its error text.
  KOVRA_TRY_VOID(detail::exec(db,
                              "UPDATE remote_receipts SET status=?2, result=?3, error=?4 "
                              "WHERE id=?1 AND status IN ('accepted', 'uncertain')",
                              command_id, status, result, error));
  return receipt_reply(command_id, status, result, error);
}

// Only an 'accepted' row changes. For a final or already uncertain one the UPDATE matches nothing,
// and the row read afterwards gives the reply that stands.
Result<json::Value> mark_uncertain(sqlite::Database& db, std::string_view command_id) {
  KOVRA_TRY_VOID(
      detail::exec(db, "UPDATE remote_receipts SET status='uncertain', error=?2 WHERE id=?1 AND status='accepted'",
                   command_id, kOutcomeUncertain));
  KOVRA_TRY(auto row, receipt_row(db, command_id));
  if (!row) return Error::coded(kCommandUnavailable);
  return receipt_reply(command_id, row->status, row->result, row->error);
}

// Looks for a trace of the command in a fixed order: a submission, a run that has it as
// client_request_id, then a queued input with that id. The first found decides, and JSON null
// means none of the three.
Result<json::Value> command_effect(sqlite::Database& db, std::string_view command_id) {
  KOVRA_TRY(auto submission, submissions::receipt(db, command_id));
  if (submission) return json::Value(submission->to_value());
  KOVRA_TRY(auto run, detail::bound(db, "SELECT id, conversation_id, status FROM runs WHERE client_request_id=?1",
                                    command_id));
  KOVRA_TRY(bool row, run.step());
  if (row) {
    return json::Value(json::Object{{"run_id", run.column_text(0)},
                                    {"conversation_id", run.column_text(1)},
                                    {"status", run.column_text(2)}});
  }
  KOVRA_TRY(auto input, detail::bound(db, "SELECT run_id, status FROM queued_inputs WHERE id=?1", command_id));
  KOVRA_TRY(row, input.step());
  if (!row) return json::Value(nullptr);
  return json::Value(
      json::Object{{"run_id", input.column_text(0)}, {"input_id", command_id}, {"status", input.column_text(1)}});
}

// Lets through only text shaped like a code: the 7 characters of the prefix plus up to 80 more,
// all lower-case letters or underscores. "remote_command_conflict" has 23 and passes;
// "remote_error 5" fails on the space and the digit and becomes kCommandFailed.
std::string receipt_error_code(std::string_view text) {
  const bool sized = text.size() >= 7 && text.size() <= 87;
  const bool coded = sized && text.starts_with("remote_") && std::all_of(text.begin(), text.end(), is_code_char);
  return std::string(coded ? text : kCommandFailed);
}

}  // namespace kovra::runtime::store::remote
