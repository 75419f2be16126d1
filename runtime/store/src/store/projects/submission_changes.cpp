// The operations that create conversation submissions and move them between statuses. Each is one
// transaction holding the change, its `conversation.submission.changed` event and the event's
// sequence written back as the submission's revision; a failure rolls all of it back.

#include "kovra/agent_types/agents_view.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/message_attachments.hpp"
#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"
#include "kovra/runtime/store/submission_status.hpp"
#include "kovra/runtime/store/submissions.hpp"

namespace kovra::runtime::store::submissions {
namespace {

// Checks and records a submission together with its conversation, binding and message, then moves
// it between statuses. The operations that move it open a transaction, change the row under a
// condition on its status and end in `settle`, which publishes the event, reads the receipt back
// and commits. Repeats are recognised by id: `submit` compares the fingerprint of the request,
// `retry` looks the attempt up, and both answer with the present receipt instead of writing again.
// `prepare` claims a received submission and hands over its stored request and binding.
// `aim_at_run` and `forget_run` only edit the stored request and publish nothing.
constexpr std::size_t kMaxPromptChars = 30000;
constexpr std::string_view kRefused = "submission_refused";

// Text left after trimming white space, and at most 30000 characters (not bytes).
bool prompt_acceptable(std::string_view prompt) {
  return !unicode::is_blank(prompt) && unicode::count_scalars(prompt) <= kMaxPromptChars;
}

Result<sqlite::Transaction> begin(sqlite::Database& db) {
  // An immediate transaction takes SQLite's write lock at the start, so what is checked inside it,
  // such as the owner of an attempt in `retry`, still holds when the writes follow.
  return sqlite::Transaction::begin_or_join(db, sqlite::Begin::immediate);
}

// Publishes the change, commits and answers the receipt as committed.
Result<Receipt> settle(sqlite::Database& db, sqlite::Transaction& tx, std::string_view id) {
  KOVRA_TRY(const auto event, publish_change(db, id));
  (void)event;
  // Read after the publish, which writes the event's sequence into the row, so that the receipt
  // carries the new revision. Reading before the commit lets a failure here still undo the change.
  KOVRA_TRY(auto found, receipt(db, id));
  if (!found) return rpc::service_error("submission_not_found");
  KOVRA_TRY_VOID(detail::commit(tx));
  return std::move(*found);
}

Result<std::optional<std::string>> text_column(sqlite::Database& db, std::string_view sql, std::string_view key) {
  KOVRA_TRY(auto stmt, detail::bound(db, sql, key));
  KOVRA_TRY(const bool row, stmt.step());
  // No row and a NULL column both come back as an empty optional; a caller cannot tell them apart.
  // Only a failing database gives an error.
  if (!row) return std::optional<std::string>();
  return detail::optional_text(stmt, 0);
}

Result<json::Value> parse_stored(std::string_view text) {
  auto parsed = json::parse(text);
  // Gives damaged stored text a code of its own, with the parser's message kept.
  if (!parsed) return Error::coded("stored_json_invalid", parsed.error().message);
  return std::move(*parsed);
}

// A new conversation for the submission, titled by the prompt's first line.
Result<void> create_conversation(sqlite::Database& db, std::string_view id,
                                 const protocol::ConversationSubmitParams& params, std::string_view now) {
  if (params.project_id) {
    // Asked inside the caller's transaction, so the project cannot vanish between this check and
    // the insert.
    KOVRA_TRY(const bool project, detail::ask(db, "SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)",
                                              std::string_view(*params.project_id)));
    if (!project) return rpc::service_error("project_gone");
  }
  const std::string title = agent_types::agents_view::first_line(params.prompt, 70);
  return detail::exec(db,
                      "INSERT INTO conversations(id, title, created_at, updated_at, project_id) "
                      "VALUES(?1, ?2, ?3, ?3, ?4)",
                      id, std::string_view(title), now, params.project_id);
}

// The stored request and the status a new submission starts from, given its target.
struct Placement {
  json::Value request;
  std::string status = "received";
  // Set only together with the status `blocked`; a submission placed as `received` has none.
  std::optional<std::string> error;
};

Placement place(const json::Value& raw, const protocol::ConversationSubmitParams& params,
                std::string_view conversation_id, const std::optional<Target>& target) {
  Placement out{raw, "received", std::nullopt};
  // A target in another conversation blocks the submission and leaves its request as it came. A
  // submission that names no conversation gets a fresh id in `record_new`, so it always ends here
  // when it has a target. Blocked ones are still recorded, which lets `retry` take them up later.
  if (target && target->conversation_id != conversation_id) {
    out.status = "blocked";
    out.error = "run_conversation_mismatch";
  } else if (target) {
    if (out.request.is_object()) {
      out.request.as_object()["run_id"] = target->run_id;
    } else if (out.request.is_array() && out.request.as_array().size() > 7) {
      // The run id is the eighth member in array form, hence index 7, the same place
      // `reset_request` clears. An array of seven elements or fewer is left alone.
      out.request.as_array()[7] = target->run_id;
    }
  } else if (params.run_id) {
    // The request names a run but the caller found no target for it, so it waits as blocked rather
    // than starting something else.
    out.status = "blocked";
    out.error = "run_ended_send_again";
  }
  return out;
}

// The permissions as they arrived: a member of the params object, or the third of an array in
// member order.
const json::Value& permissions_of(const json::Value& raw) {
  // Static because the function returns a reference: a local value would be gone by the time the
  // caller reads it. Being null, it makes `attachments` return an empty list.
  static const json::Value kNone;
  if (const auto* object = raw.if_object()) {
    const auto* member = object->if_contains("permissions");
    return member != nullptr ? *member : kNone;
  }
  if (const auto* array = raw.if_array(); array != nullptr && array->size() > 2) return (*array)[2];
  return kNone;
}

Result<Receipt> record_new(sqlite::Database& db, const json::Value& raw,
                           const protocol::ConversationSubmitParams& params, std::string_view fingerprint,
                           const json::Value& offered_binding, const std::optional<Target>& target) {
  const std::string conversation_id = params.conversation_id.value_or(uuid::v4());
  const std::string now = now_rfc3339();
  // Everything from here to `settle` is one transaction, so an early return leaves neither a
  // conversation without its message nor a message without its submission.
  KOVRA_TRY(auto tx, begin(db));
  if (params.conversation_id) {
    KOVRA_TRY(const bool exists, detail::ask(db, "SELECT EXISTS(SELECT 1 FROM conversations WHERE id=?1)",
                                             std::string_view(conversation_id)));
    if (!exists) return rpc::service_error("conversation_gone");
  } else {
    KOVRA_TRY_VOID(create_conversation(db, conversation_id, params, now));
  }
  KOVRA_TRY(auto stored, binding(db, conversation_id));
  // The binding a conversation already has wins over the offered one; the offer counts only for a
  // conversation without any. The insert below then changes nothing if a binding was there. The
  // submission row gets its own copy of the chosen text, which is what `prepare` reads later.
  const std::string chosen = json::to_string(stored ? *stored : offered_binding);
  KOVRA_TRY_VOID(detail::exec(db, "INSERT OR IGNORE INTO conversation_bindings VALUES(?1, ?2)",
                              std::string_view(conversation_id), std::string_view(chosen)));
  const Placement placement = place(raw, params, conversation_id, target);
  const std::string_view id = params.submission_id;
  KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO messages(id, conversation_id, role, content, created_at) "
                                  "VALUES(?1, ?2, 'user', ?3, ?4)",
                              id, std::string_view(conversation_id), std::string_view(params.prompt),
                              std::string_view(now)));
  // Attachments are taken from the permissions only when the submission has no row in
  // `remote_receipts`. With such a row, just the message is stored here.
  KOVRA_TRY(const bool remote, is_remote(db, id));
  if (!remote) {
    KOVRA_TRY_VOID(message_attachments::record(db, id, conversation_id, attachments(permissions_of(raw)), false));
  }
  const std::string request = json::to_string(placement.request);
  // The first parameter fills both `id` and `message_id`: a submission and its message share one
  // id. The event's sequence is not given, as `settle` writes it into the row in the same
  // transaction.
  KOVRA_TRY_VOID(detail::exec(db,
                              "INSERT INTO conversation_submissions(id, conversation_id, message_id, fingerprint, "
                              "request, binding, status, error, created_at) VALUES(?1, ?2, ?1, ?3, ?4, ?5, ?6, ?7, ?8)",
                              id, std::string_view(conversation_id), fingerprint, std::string_view(request),
                              std::string_view(chosen), std::string_view(placement.status),
                              placement.error, std::string_view(now)));
  KOVRA_TRY_VOID(detail::exec(db, "UPDATE conversations SET updated_at=?2 WHERE id=?1",
                              std::string_view(conversation_id), std::string_view(now)));
  return settle(db, tx, id);
}

// Removes `name` from a stored request object; an array form keeps its places and gets null.
void unset(json::Value& request, std::string_view name, std::size_t place) {
  if (request.is_object()) {
    request.as_object().erase(name);
  } else if (request.is_array() && request.as_array().size() > place) {
    request.as_array()[place] = nullptr;
  }
}

// An object gains the member or has it replaced, while an array is written only if it already
// reaches `place`. With place 4, an array of five elements is changed and one of four stays as it
// was.
void set(json::Value& request, std::string_view name, std::size_t place, std::string_view value) {
  if (request.is_object()) {
    request.as_object()[name] = value;
  } else if (request.is_array() && request.as_array().size() > place) {
    request.as_array()[place] = value;
  }
}

// The stored request made ready for a new attempt: no target run, and the previous run resumed
// when it failed or was interrupted.
Result<void> reset_request(sqlite::Database& db, std::string_view id, const std::optional<std::string>& previous_run) {
  KOVRA_TRY(auto text, text_column(db, "SELECT request FROM conversation_submissions WHERE id=?1", id));
  if (!text) return rpc::service_error("submission_not_found");
  KOVRA_TRY(auto request, parse_stored(*text));
  if (previous_run) {
    // Cleared first, so that a resume left from an earlier attempt does not survive when the
    // previous run turns out not to be resumable. Without a previous run the member stays as the
    // request had it.
    unset(request, "resume_run_id", 4);
    KOVRA_TRY(auto status, text_column(db, "SELECT status FROM runs WHERE id=?1", *previous_run));
    if (!status) return Error::coded("run_not_found", "The previous run of the submission is missing");
    if (run_resumable(*status)) set(request, "resume_run_id", 4, *previous_run);
  }
  // The old target must go in either case, since the new attempt is not aimed at the run the
  // request once named. For example, after run r1 was interrupted the request holds
  // `resume_run_id` r1 and no `run_id`.
  unset(request, "run_id", 7);
  const std::string written = json::to_string(request);
  // Clearing `run_id` and `error` along with the status makes the next receipt look like that of a
  // submission not yet started.
  return detail::exec(db,
                      "UPDATE conversation_submissions SET status='received', run_id=NULL, error=NULL, request=?2 "
                      "WHERE id=?1",
                      id, std::string_view(written));
}

}  // namespace

// The CASE also keeps `json_extract` away from payloads that are not valid JSON, on which it would
// fail the whole query. A submission gathers one event per change, and the highest sequence is the
// newest.
Result<json::Object> latest_change(sqlite::Database& db, std::string_view id) {
  // The kind and the guarded term are written as the partial index `events_submission_change`
  // holds them, so the newest change is one index probe rather than a scan of every event.
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT sequence, id, conversation_id, run_id, kind, payload FROM runtime_events "
                                     "WHERE kind='conversation.submission.changed' AND CASE WHEN json_valid(payload) "
                                     "THEN json_extract(payload,'$.receipt.submission_id') END=?1 "
                                     "ORDER BY sequence DESC LIMIT 1",
                                     id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Error::coded("submission_change_missing", "The submission has no change event");
  return event_record(stmt);
}

Result<std::optional<json::Value>> binding(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto text, text_column(db, "SELECT payload FROM conversation_bindings WHERE conversation_id=?1",
                                   conversation_id));
  // Empty means the conversation has no binding yet. Text that does not parse is an error instead,
  // so `record_new` stops rather than taking the offered binding in its place.
  if (!text) return std::optional<json::Value>();
  KOVRA_TRY(auto parsed, parse_stored(*text));
  return std::optional<json::Value>(std::move(parsed));
}

// A run that does not exist and one in any other status both give an empty result. Passed to
// `submit` as the target while the params still name the run, that yields a submission blocked
// with `run_ended_send_again`.
Result<std::optional<Target>> waiting_run(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt,
            detail::bound(db, "SELECT id, conversation_id FROM runs WHERE id=?1 AND status='waiting_runtime'", run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<Target>();
  return std::optional<Target>(Target{std::string(stmt.column_text(0)), std::string(stmt.column_text(1))});
}

Result<Receipt> submit(sqlite::Database& db, const json::Value& raw, const protocol::ConversationSubmitParams& params,
                       const json::Value& offered_binding, const std::optional<Target>& target) {
  if (!uuid::is_uuid(params.submission_id)) return Error::coded(kRefused, kSubmissionIdInvalid);
  if (!prompt_acceptable(params.prompt)) return Error::coded(kRefused, kPromptInvalid);
  // Taken over the whole request as it arrived, so a change in the permissions alone makes a
  // different fingerprint, even with the same prompt.
  const std::string fingerprint = sha256_hex(json::to_string(raw));
  KOVRA_TRY(auto existing, receipt(db, params.submission_id));
  if (existing) {
    KOVRA_TRY(auto stored, text_column(db, "SELECT fingerprint FROM conversation_submissions WHERE id=?1",
                                       params.submission_id));
    // The same id with another request is refused. The same id with the same request gets the
    // existing receipt, so a sender that missed the answer can send again without adding a second
    // message.
    if (stored != fingerprint) return Error::coded(kRefused, kSubmissionReused);
    return std::move(*existing);
  }
  return record_new(db, raw, params, fingerprint, offered_binding, target);
}

// Works only while the submission is still `received`; in any other status no row matches and the
// call succeeds without changing anything. No event is published, so the revision stays the same.
Result<void> aim_at_run(sqlite::Database& db, std::string_view id, std::string_view run_id) {
  return detail::exec(db,
                      "UPDATE conversation_submissions SET request=json_set(request,'$.run_id',?2) "
                      "WHERE id=?1 AND status='received'",
                      id, run_id);
}

// Undoes `aim_at_run` under the same condition, and is equally silent when the submission has
// moved on or never named a run.
Result<void> forget_run(sqlite::Database& db, std::string_view id) {
  return detail::exec(db,
                      "UPDATE conversation_submissions SET request=json_remove(request,'$.run_id') "
                      "WHERE id=?1 AND status='received'",
                      id);
}

Result<Claim> prepare(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto tx, begin(db));
  KOVRA_TRY_VOID(detail::exec(db, "UPDATE conversation_submissions SET status='preparing' WHERE id=?1 AND "
                                  "status='received'",
                              id));
  // The condition on the status makes this the claim: of two callers, the first changes one row
  // and the second changes none and is told `submission_settled`. This must be read before another
  // statement writes, as it counts the rows of the last one.
  if (db.changes() != 1) return rpc::service_error("submission_settled");
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT request, binding FROM conversation_submissions WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return rpc::service_error("submission_settled");
  // Copied into strings, because the text of a column does not outlive its statement.
  const std::string request(stmt.column_text(0));
  const std::string stored_binding(stmt.column_text(1));
  // Lets go of the statement before `settle` commits; an unfinished read would keep SQLite's read
  // transaction open beyond the commit.
  stmt = sqlite::Statement();
  KOVRA_TRY(auto moved, settle(db, tx, id));
  // The move is committed; what follows only reads.
  KOVRA_TRY(auto attempt, text_column(db, "SELECT id FROM submission_attempts WHERE submission_id=?1 "
                                          "ORDER BY rowid DESC LIMIT 1",
                                      id));
  KOVRA_TRY(auto parsed_request, parse_stored(request));
  KOVRA_TRY(auto parsed_binding, parse_stored(stored_binding));
  // A submission that was never retried has no attempt row, so its own id stands for the first
  // attempt. `submission_of_attempt` resolves ids by the same rule.
  return Claim{std::move(moved), attempt.value_or(std::string(id)), std::move(parsed_request),
               std::move(parsed_binding)};
}

Result<Receipt> block(sqlite::Database& db, std::string_view id, std::string_view reason) {
  KOVRA_TRY(auto tx, begin(db));
  // A submission outside the listed statuses keeps its status and error, and the call still
  // succeeds and publishes an event. The receipt returned tells which status it really has.
  KOVRA_TRY_VOID(detail::exec(db,
                              "UPDATE conversation_submissions SET status='blocked', error=?2 WHERE id=?1 AND "
                              "status IN " + std::string(kStartingSubmissionStatusList),
                              id, reason));
  return settle(db, tx, id);
}

Result<Receipt> cancel(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto tx, begin(db));
  KOVRA_TRY(auto found, receipt(db, id));
  if (!found) return rpc::service_error("submission_not_found");
  const auto status = parse_submission_status(found->status);
  // A submission held by a run is refused, since the run has to be stopped first. A status text
  // that is not known passes this check and is left to the condition of the update below.
  if (status && status_in(kRunHeldSubmissionStatusSet, *status)) return Error::coded(kRefused, kStopRunFirst);
  // As in `block`, a status outside the list leaves the row unchanged and the present state is
  // published and returned.
  KOVRA_TRY_VOID(detail::exec(db,
                              "UPDATE conversation_submissions SET status='cancelled', error=NULL WHERE id=?1 AND "
                              "status IN " + std::string(kCancellableSubmissionStatusList),
                              id));
  return settle(db, tx, id);
}

Result<Receipt> retry(sqlite::Database& db, std::string_view id, std::string_view attempt_id) {
  if (!uuid::is_uuid(attempt_id)) return Error::coded(kRefused, kAttemptIdInvalid);
  KOVRA_TRY(auto tx, begin(db));
  KOVRA_TRY(auto owner, text_column(db, "SELECT submission_id FROM submission_attempts WHERE id=?1", attempt_id));
  // An attempt id belongs to one submission for good; using it for a second one is an error, not a
  // new attempt.
  if (owner && *owner != id) return rpc::service_error("attempt_id_reused");
  KOVRA_TRY(auto found, receipt(db, id));
  if (!found) return rpc::service_error("submission_not_found");
  // The same attempt sent twice: the first call already reset the submission, and a second reset
  // could undo progress made since. Nothing has been written, so there is nothing to commit.
  if (owner) return std::move(*found);
  const auto& status = found->status;
  if (status != "blocked" && status != "received" && status != "cancelled" && status != "interrupted") {
    return Error::coded(kRefused, kRetryInProgress);
  }
  // A cancelled or blocked submission can still name a run. While that run is busy a new attempt
  // would work beside it, so the retry is refused.
  if (found->run_id) {
    KOVRA_TRY(const bool active, detail::ask(db,
                                             "SELECT EXISTS(SELECT 1 FROM runs WHERE id=?1 AND status IN " +
                                                 std::string(kBusyRunStatuses) + ")",
                                             std::string_view(*found->run_id)));
    if (active) return rpc::service_error("previous_run_active");
  }
  // Uses the run id read before, because this call clears it in the row.
  KOVRA_TRY_VOID(reset_request(db, id, found->run_id));
  // Recorded in the same transaction as the reset, so a repeated attempt id is found exactly when
  // its reset took place. `prepare` then reports this attempt as the latest.
  KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO submission_attempts VALUES(?1, ?2, ?3)",
                              attempt_id, id, std::string_view(now_rfc3339())));
  return settle(db, tx, id);
}

}  // namespace kovra::runtime::store::submissions
