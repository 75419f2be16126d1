// The start record of a run and the lookups by request id and status.

#include "kovra/runtime/store/runs.hpp"

#include <cstdio>

#include <boost/json.hpp>

#include "kovra/agent_types/agents.hpp"
#include "kovra/agent_types/agents_view.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/message_attachments.hpp"
#include "kovra/runtime/store/remote_authority.hpp"
#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"
#include "kovra/runtime/store/submissions.hpp"
#include "kovra/runtime/store/transcript.hpp"
#include "store/core/store_access.hpp"

namespace kovra::runtime::store {
namespace {

using detail::Param;

// A project that is not an object, or whose id is missing or not a string, counts as no project,
// and start_run then leaves the projects table alone.
std::optional<std::string> project_id(const json::Value& project) {
  const auto* o = project.if_object();
  if (o == nullptr) return std::nullopt;
  const auto* id = o->if_contains("id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string(id->get_string());
}

// The revision may be held as a signed or an unsigned integer, so both are accepted; 1 is the
// lowest valid value, and 0 or a missing revision is refused.
Result<std::int64_t> grant_revision(const json::Value& permissions) {
  const auto* o = permissions.if_object();
  const auto* r = o ? o->if_contains("revision") : nullptr;
  if (r == nullptr || !(r->is_int64() || r->is_uint64()) || r->to_number<std::int64_t>() < 1) {
    return Error::coded("invalid_permissions", "The task grant has no valid revision");
  }
  return r->to_number<std::int64_t>();
}

json::Value optional_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// The "settings" key is the one settings_of and recorded_run_settings read back and
// apply_settings_to_run rewrites in place, so its name has to match theirs. Absent optional texts
// are written as JSON null, which keeps their keys present.
std::string configuration_payload(const RunOptions& options, const StartExtras& extras) {
  json::Object payload;
  payload["settings"] = options.settings.to_value();
  payload["permissions"] = options.permissions;
  payload["cloud_context"] = options.cloud_context;
  payload["execution_mode"] = "desktop";
  payload["maintenance"] = options.maintenance;
  payload["project"] = extras.project;
  payload["admission_fingerprint"] = optional_value(extras.admission_fingerprint);
  payload["resume_run_id"] = optional_value(extras.resume_run_id);
  return json::to_string(payload);
}

// Gives a retried submission's original message to a new run. The message is read from the
// transcript, a note naming the attempt is added as a last text part, and the result is appended
// as a new entry; the original entry stays unchanged. With an original at sequence 42, the note
// says "original journal sequence 42".
Result<void> replay_input(sqlite::Database& db, std::string_view submission_id, std::string_view attempt_id,
                          std::string_view conversation_id, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT t.sequence, t.payload FROM input_entries i JOIN transcript t ON "
                                     "t.sequence=i.sequence AND t.conversation_id=i.conversation_id WHERE "
                                     "i.input_id=?1 AND i.conversation_id=?2",
                                     submission_id, conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Error::coded("input_not_found", "The first entry of the retried submission is missing");
  const std::int64_t sequence = stmt.column_int64(0);
  KOVRA_TRY(auto message, agent_types::context::Message::from_json(stmt.column_text(1)));
  std::string note = "Runtime input consumption: the user explicitly retried submission ";
  note += submission_id;
  note += "; attempt ";
  note += attempt_id;
  note += "; original journal sequence ";
  note += std::to_string(sequence);
  note += ". This is the active request for this new run; reconcile prior outcomes before retrying any action.";
  message.parts.emplace_back(agent_types::context::Part::Text{std::move(note)});
  KOVRA_TRY(const auto replayed, append_transcript(db, conversation_id, run_id, "input_replayed", message.to_value()));
  // The new row is keyed by the attempt id, while the submission id keeps pointing at the original
  // entry. A further retry therefore starts again from the original message and does not pile up
  // notes.
  return detail::exec(db, "INSERT INTO input_entries VALUES(?1, ?2, ?3, ?4)",
                      attempt_id, conversation_id, run_id, replayed);
}

// The flag also tells which column layout the statement has: with compare, column 2 is the
// fingerprint and column 3 the status; without it, column 2 is the status. No row gives an empty
// optional, not an error.
Result<std::optional<json::Object>> run_reference(sqlite::Statement& stmt, std::string_view fingerprint,
                                                  bool compare) {
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<json::Object>();
  if (compare && stmt.column_text(2) != fingerprint) return Error::coded("request_reused", kRequestReused);
  json::Object ref;
  ref["run_id"] = stmt.column_text(0);
  ref["conversation_id"] = stmt.column_text(1);
  ref["status"] = stmt.column_text(compare ? 3 : 2);
  return std::optional<json::Object>(std::move(ref));
}

}  // namespace

// Two attachments, a.png of kind image and b.txt of kind file, give "Attached to this message:
// a.png (image), b.txt (file)". An empty list gives an empty string, without the lead-in.
std::string attachment_note(const std::vector<Attachment>& attachments) {
  if (attachments.empty()) return {};
  std::string note = "Attached to this message: ";
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    if (i) note += ", ";
    note += attachments[i].path + " (" + attachments[i].kind + ")";
  }
  return note;
}

// Writes everything a new run needs in one transaction: the conversation if it is new, the run
// with its configuration and grant, and the input it works on. A request id that is an attempt of
// a recorded submission reuses that submission's conversation and message; any other request gets
// its own.
Result<StartedRun> start_run(Store::Locked& store, const std::optional<std::string>& conversation_id,
                             std::string_view client_request_id, std::string_view fingerprint,
                             std::string_view prompt, const RunOptions& options, const StartExtras& extras,
                             const Collaborators& collaborators) {
  auto& db = store.connection();
  KOVRA_TRY(const auto receipt, submissions::submission_of_attempt(db, client_request_id));
  StartedRun started;
  if (receipt) {
    if (receipt->status != "preparing") return Error::coded("submission_not_preparing", kSubmissionNotPreparing);
    // A caller may leave the conversation out and take the submission's, but may not name a
    // different one.
    if (conversation_id && *conversation_id != receipt->conversation_id) {
      return Error::coded("wrong_conversation", kWrongConversation);
    }
    started.conversation_id = receipt->conversation_id;
  } else if (conversation_id) {
    started.conversation_id = *conversation_id;
  } else {
    KOVRA_TRY(started.conversation_id, new_uuid());
  }
  KOVRA_TRY(started.run_id, new_uuid());
  const std::string now = now_rfc3339();
  // Read before the transaction opens, so a grant without a valid revision fails before anything
  // is written.
  KOVRA_TRY(const std::int64_t revision, grant_revision(options.permissions));
  const std::string_view conv = started.conversation_id;
  const std::string_view run = started.run_id;
  const auto project = project_id(extras.project);

  // Joins a transaction the caller already has open, or opens one. Each early return below happens
  // before the commit, so a failed step does not leave a half-recorded run committed here.
  KOVRA_TRY(auto tx, store.transaction_or_join());
  // For a retry this is the submission's id, not the attempt's, so the remote lookups below find
  // the same source on each attempt.
  const std::string source = receipt ? receipt->submission_id : std::string(client_request_id);
  KOVRA_TRY_VOID(record_remote_scope(db, source, options.permissions, collaborators));

  // An id passed in by the caller may not have a row yet, so existence is asked of the table and
  // not inferred from the argument.
  KOVRA_TRY(const bool exists, detail::ask(db, "SELECT EXISTS(SELECT 1 FROM conversations WHERE id=?1)", conv));
  if (!exists) {
    const std::string title =
        agent_types::agents_view::first_line(agent_types::agents::parent_words(prompt), 70);
    KOVRA_TRY_VOID(detail::exec(db,
                                "INSERT INTO conversations(id, title, created_at, updated_at, project_id) "
                                "VALUES(?1, ?2, ?3, ?3, ?4)",
                                conv, std::string_view(title), std::string_view(now), project));
  }
  if (project) {
    KOVRA_TRY_VOID(detail::exec(db, "UPDATE projects SET payload=json_set(payload, '$.last_opened_at', ?2) WHERE id=?1",
                                std::string_view(*project), std::string_view(now)));
  }
  // The values follow the table's column order, as in the other inserts here without a column
  // list, so a schema change has to be matched in these statements.
  KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO runs VALUES(?1, ?2, ?3, ?4, 'running', ?5, ?6, NULL, ?7)",
                              run, conv, client_request_id, fingerprint,
                              std::string_view(options.settings.provider), std::string_view(options.settings.model),
                              std::string_view(now)));
  const std::string payload = configuration_payload(options, extras);
  KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO run_configurations VALUES(?1, ?2)", run, std::string_view(payload)));
  if (extras.resume_run_id) {
    KOVRA_TRY_VOID(remote::add_run_source(db, *extras.resume_run_id, run, options.permissions, collaborators));
  }

  // Stays empty for maintenance without a submission: such a run adds no user message, and so has
  // nothing to hang attachments on.
  std::optional<std::string> message_id;
  if (receipt) {
    message_id = receipt->message_id;
  } else if (!options.maintenance) {
    KOVRA_TRY(message_id, new_uuid());
    const std::string content = agent_types::agents::parent_words(prompt);
    KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO messages VALUES(?1, ?2, 'user', ?3, ?4)",
                                std::string_view(*message_id), conv, std::string_view(content),
                                std::string_view(now)));
  }
  if (message_id) {
    KOVRA_TRY(const bool remote, submissions::is_remote(db, client_request_id));
    KOVRA_TRY_VOID(message_attachments::record(db, *message_id, conv, extras.attachments, remote));
  }
  const std::string grant = json::to_string(options.permissions);
  KOVRA_TRY_VOID(
      detail::exec(db, "INSERT INTO task_grants VALUES(?1, ?2, ?3)", run, revision, std::string_view(grant)));

  // Called only where the run takes its prompt for the first time. The transcript gets the full
  // prompt with the attachment note, while the messages row above holds only parent_words of it.
  const auto write_message = [&]() -> Result<std::int64_t> {
    return append_transcript(db, conv, run, "message",
                             user_message_payload(prompt, attachment_note(extras.attachments)));
  };
  if (receipt) {
    const std::string_view sid = receipt->submission_id;
    KOVRA_TRY_VOID(detail::exec(db,
                                "UPDATE conversation_submissions SET status='running', run_id=?2, error=NULL "
                                "WHERE id=?1 AND status='preparing'",
                                sid, run));
    // The SELECT yields a row only if the source is a remote receipt, so a local submission adds
    // nothing here; OR IGNORE lets a link that is already there stand.
    KOVRA_TRY_VOID(
        detail::exec(db, "INSERT OR IGNORE INTO remote_run_sources SELECT ?1, id FROM remote_receipts WHERE id=?2", run,
                     std::string_view(source)));
    KOVRA_TRY_VOID(submissions::publish_change(db, sid));
    // An entry under the submission id means an earlier run already took this input. The first run
    // writes the message and that entry; a later one replays it.
    KOVRA_TRY(const bool consumed,
              detail::ask(db, "SELECT EXISTS(SELECT 1 FROM input_entries WHERE input_id=?1)", sid));
    // Maintenance is checked first, so such a run gets a pending "compact:" marker under its run
    // id and no transcript message, even on a retry.
    if (options.maintenance) {
      KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO metadata VALUES(?1, 'pending')", "compact:" + std::string(run)));
    } else if (!consumed) {
      KOVRA_TRY(const auto sequence, write_message());
      KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO input_entries VALUES(?1, ?2, ?3, ?4)", sid, conv, run, sequence));
    } else {
      KOVRA_TRY_VOID(replay_input(db, sid, client_request_id, conv, run));
    }
  } else if (options.maintenance) {
    const std::string key = "compact:" + std::string(run);
    KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO metadata VALUES(?1, 'pending')", std::string_view(key)));
  } else {
    KOVRA_TRY_VOID(write_message());
  }
  KOVRA_TRY_VOID(detail::exec(db, "UPDATE conversations SET updated_at=?2 WHERE id=?1", conv, std::string_view(now)));
  // Runs before the commit, so an error from this callback also fails the start.
  if (!options.maintenance) KOVRA_TRY_VOID(collaborators.run_started(db, conv, run));
  // When the transaction was joined, the commit is left to the caller that opened it, and the run
  // is not final until then.
  if (tx.owns()) KOVRA_TRY_VOID(detail::commit(tx));
  return started;
}

// Lets a repeated request find its run: the same id and fingerprint return the reference, while
// the same id with another fingerprint gives request_reused.
Result<std::optional<json::Object>> find_run_for_request(Store::Locked& store, std::string_view client_request_id,
                                                         std::string_view fingerprint) {
  KOVRA_TRY(auto stmt,
            detail::bound(store.connection(),
                          "SELECT id, conversation_id, fingerprint, status FROM runs WHERE client_request_id=?1",
                          client_request_id));
  return run_reference(stmt, fingerprint, true);
}

Result<std::optional<json::Object>> run_by_client_request(Store::Locked& store, std::string_view client_request_id) {
  KOVRA_TRY(auto stmt, detail::bound(store.connection(),
                                     "SELECT id, conversation_id, status FROM runs WHERE client_request_id=?1",
                                     client_request_id));
  return run_reference(stmt, {}, false);
}

// Empty both for a run that has not ended and for an id with no run. The status list is joined
// into the SQL text because one bound parameter cannot stand for a list.
Result<std::optional<std::string>> terminal_run_status(Store::Locked& store, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(store.connection(),
                                     "SELECT status FROM runs WHERE id=?1 AND status IN " +
                                         std::string(kEndedRunStatuses),
                                     run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

// Puts the run back to running when the wait goes out of scope, however that happens. A destructor
// cannot return an error, so a failed change is reported on stderr as a JSON line.
UserWaitGuard::~UserWaitGuard() {
  if (!store_) return;
  auto locked = StoreAccess::lock(*store_);
  auto waiting = detail::ask(locked.connection(), "SELECT status='waiting_user' FROM runs WHERE id=?1", run_id_);
  // Only a run still in waiting_user is changed; one that was cancelled or otherwise moved on
  // during the wait keeps its newer status.
  if (!waiting || !*waiting) return;
  auto resumed = finish_run(locked, run_id_, "running");
  if (!resumed) {
    std::fprintf(stderr, "{\"event\":\"user_wait_not_ended\",\"run\":%s,\"error\":%s}\n",
                 json::to_string(json::Value(run_id_)).c_str(),
                 json::to_string(json::Value(resumed.error().message)).c_str());
  }
}

}  // namespace kovra::runtime::store
