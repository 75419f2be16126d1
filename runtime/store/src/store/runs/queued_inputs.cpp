// The input queue of running runs and its consumption.

#include "kovra/runtime/store/queued_inputs.hpp"

#include <boost/json.hpp>

#include "kovra/agent_types/agents.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"
#include "kovra/runtime/store/submissions.hpp"
#include "kovra/runtime/store/transcript.hpp"

namespace kovra::runtime::store {
namespace {

// Holds text sent to a run under a caller-supplied id until a receiving run takes it. queue_input
// stores it as 'pending'; consume_queued_inputs later turns it into 'consumed', with a transcript
// entry, or into 'rejected' when the scope check refuses it. The status column of queued_inputs is
// the shared state: the pending queries filter on it, so a handled input drops out of them. Where
// the id also has a submission receipt, its conversation_submissions row moves in step, from
// 'preparing' to 'queued' and then to 'running' or 'blocked'.
json::Object queued_record(std::string_view id) {
  json::Object o;
  o["queued"] = true;
  o["id"] = id;
  return o;
}

// Decides whether a reused id is a harmless repeat. Status is left out on purpose of the
// comparison's result: an input already consumed or rejected still counts as the same one.
bool same(const StoredInput& s, std::string_view run_id, std::string_view kind, std::string_view text) {
  return s.run_id == run_id && s.kind == kind && s.text == text;
}

Result<void> record_activity(sqlite::Database& db, std::string_view conversation_id, std::string_view run_id,
                             std::string_view kind, std::string_view title, std::string_view detail) {
  KOVRA_TRY(const std::string id, new_uuid());
  const std::string now = now_rfc3339();
  return detail::exec(db,
                      "INSERT INTO activities(id, conversation_id, run_id, kind, title, detail, created_at) "
                      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                      std::string_view(id), conversation_id, run_id, kind, title, detail, std::string_view(now));
}

// Takes the input out of the pending set and leaves the reason in the activity detail and the
// event, plus the submission's error if there is a receipt. It opens no transaction, so the
// caller's must hold these writes together.
Result<void> reject_input(sqlite::Database& db, std::string_view id, std::string_view conversation_id,
                          std::string_view run_id, const std::string& reason) {
  KOVRA_TRY_VOID(detail::exec(db, "UPDATE queued_inputs SET status='rejected' WHERE id=?1", id));
  KOVRA_TRY(auto receipt, submissions::receipt(db, id));
  if (receipt) {
    KOVRA_TRY_VOID(detail::exec(db, "UPDATE conversation_submissions SET status='blocked', error=?2 WHERE id=?1",
                                id, std::string_view(reason)));
    KOVRA_TRY_VOID(submissions::publish_change(db, id));
  }
  KOVRA_TRY_VOID(
      record_activity(db, conversation_id, run_id, "input_rejected", "Yêu cầu từ xa không còn quyền", reason));
  json::Object data;
  data["input_id"] = id;
  data["reason"] = reason;
  KOVRA_TRY_VOID(append_event(db, "input.rejected", conversation_id, run_id, json::Value(std::move(data))));
  return ok();
}

// Turns one pending input into conversation content of the receiving run. Like reject_input it
// relies on the caller's transaction: a partial result would leave an input marked consumed
// without its transcript entry.
Result<void> consume_input(sqlite::Database& db, std::string_view id, std::string_view text,
                           std::string_view conversation_id, std::string_view run_id) {
  KOVRA_TRY_VOID(mark_input_consumed(db, id));
  KOVRA_TRY(auto receipt, submissions::receipt(db, id));
  // With a receipt the existing submission is moved to 'running' and no messages row is written
  // here; without one the user message is inserted now.
  if (receipt) {
    KOVRA_TRY_VOID(detail::exec(db, "UPDATE conversation_submissions SET status='running', run_id=?2 WHERE id=?1",
                                id, run_id));
    KOVRA_TRY_VOID(submissions::publish_change(db, id));
  } else {
    KOVRA_TRY(const std::string message_id, new_uuid());
    // The messages row gets the result of parent_words, while the transcript entry below is built
    // from the unaltered text.
    const std::string content = agent_types::agents::parent_words(text);
    const std::string now = now_rfc3339();
    KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO messages VALUES(?1, ?2, 'user', ?3, ?4)",
                                std::string_view(message_id), conversation_id, std::string_view(content),
                                std::string_view(now)));
  }
  // The append comes before the input_entries row because that row links the input id to the
  // sequence returned here.
  KOVRA_TRY(const std::int64_t sequence,
            append_transcript(db, conversation_id, run_id, "message", user_message_payload(text)));
  KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO input_entries VALUES(?1, ?2, ?3, ?4)",
                              id, conversation_id, run_id, sequence));
  // The SELECT yields no row when the id has no remote receipt, so an input without one adds
  // nothing and still succeeds.
  return detail::exec(db, "INSERT OR IGNORE INTO remote_run_sources SELECT ?1, id FROM remote_receipts WHERE id=?2",
                      run_id, id);
}

}  // namespace

Result<std::optional<StoredInput>> stored_input(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT run_id, kind, text, status FROM queued_inputs WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<StoredInput>();
  // The columns are copied into strings because SQLite's column text does not outlive the
  // statement.
  return std::optional<StoredInput>(StoredInput{std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                                                std::string(stmt.column_text(2)), std::string(stmt.column_text(3))});
}

Result<void> insert_pending_input(sqlite::Database& db, std::string_view id, std::string_view run_id,
                                  std::string_view kind, std::string_view text) {
  const std::string now = now_rfc3339();
  // The values are positional: the literal 'pending' stands between the text and the creation
  // time, so a change to the table's column order must be matched here.
  return detail::exec(db, "INSERT INTO queued_inputs VALUES(?1, ?2, ?3, ?4, 'pending', ?5)", id, run_id, kind, text,
                      std::string_view(now));
}

// Reads the whole list into memory in rowid order, oldest insertion first. That lets
// consume_queued_inputs change the status of these rows without disturbing an open query over
// them.
Result<std::vector<PendingInput>> pending_inputs_of_kind(sqlite::Database& db, std::string_view run_id,
                                                         std::string_view kind) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT id, text FROM queued_inputs WHERE run_id=?1 AND kind=?2 AND "
                                     "status='pending' ORDER BY rowid",
                                     run_id, kind));
  std::vector<PendingInput> inputs;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return inputs;
    inputs.push_back({std::string(stmt.column_text(0)), std::string(kind), std::string(stmt.column_text(1))});
  }
}

Result<std::vector<PendingInput>> pending_inputs_of_kinds(sqlite::Database& db, std::string_view run_id,
                                                          std::span<const std::string_view> kinds) {
  // The kinds travel as one JSON array parameter, so the SQL stays the same for any number of
  // them: steer and grant become ["steer","grant"], which json_each splits into two rows. An empty
  // span becomes [] and matches nothing.
  json::Array list;
  for (const auto kind : kinds) list.emplace_back(kind);
  const std::string listed = json::to_string(list);
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT id, kind, text FROM queued_inputs WHERE run_id=?1 AND status='pending' "
                                     "AND kind IN (SELECT value FROM json_each(?2)) ORDER BY rowid",
                                     run_id, std::string_view(listed)));
  std::vector<PendingInput> inputs;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return inputs;
    inputs.push_back(
        {std::string(stmt.column_text(0)), std::string(stmt.column_text(1)), std::string(stmt.column_text(2))});
  }
}

Result<std::vector<std::string>> pending_input_kinds(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt,
            detail::bound(db, "SELECT DISTINCT kind FROM queued_inputs WHERE run_id=?1 AND status='pending'", run_id));
  return stmt.texts();
}

// With several grants pending, the one inserted last wins; the older ones stay pending, since
// nothing is changed here. An empty optional means no pending grant, which differs from a grant
// with empty text.
Result<std::optional<std::string>> latest_pending_grant(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT text FROM queued_inputs WHERE run_id=?1 AND kind='grant' AND "
                                     "status='pending' ORDER BY rowid DESC LIMIT 1",
                                     run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

Result<void> mark_input_consumed(sqlite::Database& db, std::string_view id) {
  return detail::exec(db, "UPDATE queued_inputs SET status='consumed' WHERE id=?1", id);
}

Result<bool> input_consumed(sqlite::Database& db, std::string_view id) {
  return detail::ask(db, "SELECT status='consumed' FROM queued_inputs WHERE id=?1", id);
}

// Idempotent by id: a repeat with the same run, kind and text gets the same answer as the first
// call, without a second row or another counter step.
Result<json::Object> queue_input(Store::Locked& store, std::string_view run_id, std::string_view id,
                                 std::string_view kind, std::string_view text, const Collaborators& collaborators) {
  auto& db = store.connection();
  KOVRA_TRY(auto existing, stored_input(db, id));
  if (existing) {
    if (!same(*existing, run_id, kind, text)) return Error::coded("input_reused", kInputReused);
    return queued_record(id);
  }
  KOVRA_TRY(auto tx, store.transaction());
  KOVRA_TRY(auto permissions, run_permissions(db, run_id));
  KOVRA_TRY_VOID(record_remote_scope(db, id, permissions, collaborators));
  KOVRA_TRY(auto receipt, submissions::receipt(db, id));
  if (receipt) {
    // Only a submission still in 'preparing' may enter the queue. The refusal returns before the
    // input is inserted and before the commit.
    if (receipt->status != "preparing") return Error::coded("submission_handled", kSubmissionHandled);
    KOVRA_TRY_VOID(detail::exec(db, "UPDATE conversation_submissions SET status='queued', run_id=?2 WHERE id=?1",
                                id, run_id));
    KOVRA_TRY_VOID(submissions::publish_change(db, id));
  }
  KOVRA_TRY_VOID(insert_pending_input(db, id, run_id, kind, text));
  KOVRA_TRY_VOID(detail::commit(tx));
  // Advanced after the commit, so a steering input that failed to be stored is not counted; the
  // counters pointer may be null.
  if (kind == "steer" && store.state().counters) store.state().counters->advance(Counter::steering);
  return queued_record(id);
}

// The read-only counterpart of queue_input: an unknown id gives an empty optional, a reused id
// with other content gives the same error, and a match also reports the current status.
Result<std::optional<json::Object>> queued_input(Store::Locked& store, std::string_view run_id, std::string_view id,
                                                 std::string_view kind, std::string_view text) {
  KOVRA_TRY(auto existing, stored_input(store.connection(), id));
  if (!existing) return std::optional<json::Object>();
  if (!same(*existing, run_id, kind, text)) return Error::coded("input_reused", kInputReused);
  json::Object record = queued_record(id);
  record["status"] = existing->status;
  return std::optional<json::Object>(std::move(record));
}

Result<bool> has_pending_input(Store::Locked& store, std::string_view run_id, std::span<const std::string_view> kinds) {
  KOVRA_TRY(auto stmt, detail::bound(store.connection(),
                                     "SELECT EXISTS(SELECT 1 FROM queued_inputs WHERE run_id=?1 AND status='pending' "
                                     "AND kind IN (SELECT value FROM json_each(?2)))",
                                     run_id));
  json::Array list;
  for (auto k : kinds) list.emplace_back(k);
  // The statement was created with the run id alone. The second parameter must be bound before the
  // step, since SQLite reads an unbound one as NULL and json_each would then yield no kinds.
  KOVRA_TRY_VOID(stmt.bind_text(2, json::to_string(list)));
  KOVRA_TRY(const bool row, stmt.step());
  return row && stmt.column_int64(0) != 0;
}

Result<bool> has_pending_input_kind(Store::Locked& store, std::string_view run_id, std::string_view kind) {
  return detail::ask(store.connection(),
                     "SELECT EXISTS(SELECT 1 FROM queued_inputs WHERE run_id=?1 AND kind=?2 AND status='pending')",
                     run_id, kind);
}

// Moves the pending inputs of one kind from the source run to the receiving run and returns the
// accepted texts in queue order. Rejected inputs are missing from the result, so it can be empty
// although inputs were handled.
Result<std::vector<std::string>> consume_queued_inputs(Store::Locked& store, std::string_view source_run_id,
                                                       std::string_view kind, std::string_view conversation_id,
                                                       std::string_view receiving_run_id,
                                                       const Collaborators& collaborators) {
  auto& db = store.connection();
  // Both runs must exist and belong to the given conversation; a missing run makes the join empty
  // and is refused the same way. Source and receiver may be the same run.
  KOVRA_TRY(const bool same_conversation,
            detail::ask(db,
                        "SELECT EXISTS(SELECT 1 FROM runs a JOIN runs b ON b.id=?3 WHERE a.id=?1 AND "
                        "a.conversation_id=?2 AND b.conversation_id=?2)",
                        source_run_id, conversation_id, receiving_run_id));
  if (!same_conversation) return Error::coded("input_other_conversation", kInputOtherConversation);
  KOVRA_TRY(auto tx, store.transaction_or_join());
  KOVRA_TRY(const auto pending, pending_inputs_of_kind(db, source_run_id, kind));
  KOVRA_TRY(const auto permissions, run_permissions(db, receiving_run_id));
  std::vector<std::string> texts;
  for (const auto& input : pending) {
    // Permissions are those of the receiving run, checked per input at consumption. A refusal
    // rejects that input and the loop goes on: of three inputs with the second refused, the first
    // and third are returned. A failure of the check itself ends the call before the commit.
    KOVRA_TRY(auto refused, collaborators.check_command_scope(db, input.id, permissions));
    if (refused) {
      KOVRA_TRY_VOID(reject_input(db, input.id, conversation_id, receiving_run_id, refused->code));
      continue;
    }
    KOVRA_TRY_VOID(consume_input(db, input.id, input.text, conversation_id, receiving_run_id));
    texts.push_back(input.text);
  }
  KOVRA_TRY_VOID(detail::commit(tx));
  return texts;
}

}  // namespace kovra::runtime::store
