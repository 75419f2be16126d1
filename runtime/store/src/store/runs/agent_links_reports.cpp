// Reports travelling from a child to its parent: notices a conversation child sends, the report
// flag of a conversation child, the run that wakes a parent with its waiting reports, and the
// resumption of an interrupted helper whose report is taken back.

#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/run_lookups.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/transcript.hpp"

namespace kovra::runtime::store::agent_links {
namespace {

using agent_core::engine::agent_refusal;
using agent_types::agents::AgentKind;
using agent_types::agents::ReportDelivery;
using agent_types::context::Message;

// The report is rebuilt from its JSON payload alone, so its fields are those of the payload and
// not of the separate delivery column. An unknown id is an empty optional; a payload that does not
// parse is an error.
Result<std::optional<AgentReport>> stored_report(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT payload FROM agent_reports WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<AgentReport>();
  KOVRA_TRY(auto report, AgentReport::from_json(stmt.column_text(0)));
  return std::optional<AgentReport>(std::move(report));
}

// Turns a missing conversation into an error so that callers can work with a plain string.
Result<std::string> conversation_of(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto conversation, run_conversation_of(db, run_id));
  if (!conversation) return Error::coded("run_not_found", "Run not found");
  return std::move(*conversation);
}

// The reports as the one user message that opens the parent's run.
std::string reports_message(const std::vector<AgentReport>& reports) {
  // A blank line separates the rendered reports: "A" and "B" become "A", an empty line, then "B".
  // The first one gets no separator because the text is still empty.
  std::string text;
  for (const auto& report : reports) {
    if (!text.empty()) text += "\n\n";
    text += report.render();
  }
  return json::to_string(Message::from_text("user", std::move(text)).to_value());
}

}  // namespace

// Selects by the delivery column, not by the delivery inside the payload. The rowid order matters
// to consume_reports, which joins the texts in this order and builds its request id from the first
// report.
Result<std::vector<AgentReport>> pending_reports(sqlite::Database& db, std::string_view parent_session) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT payload FROM agent_reports WHERE parent_session=?1 AND "
                                     "delivery='pending' ORDER BY rowid",
                                     parent_session));
  std::vector<AgentReport> reports;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return reports;
    KOVRA_TRY(auto report, AgentReport::from_json(stmt.column_text(0)));
    reports.push_back(std::move(report));
  }
}

// Changes just the error inside the stored payload. Notices sent by the same run are left as they
// are, and a run without a report of its own updates no row, which is not an error.
Result<void> set_run_report_error(sqlite::Database& db, std::string_view run_id, std::string_view message) {
  return detail::exec(db,
                      "UPDATE agent_reports SET payload=json_set(payload,'$.error',?2) WHERE child_run=?1 AND "
                      "source='run'",
                      run_id, message);
}

Result<NoticeOutcome> record_report(Store::Locked& store, EventFeed& feed, std::string_view report_id,
                                    std::string_view run_id, std::string_view text) {
  auto& db = store.connection();
  KOVRA_TRY(auto earlier, stored_report(db, report_id));
  // A repeated call with the same report id returns the stored report and adds no row, queue entry
  // or event. Whether the parent is live is asked afresh, so that flag can differ from the first
  // answer.
  if (earlier) {
    KOVRA_TRY(const auto parent_live, active_run(db, earlier->parent_session));
    return NoticeOutcome{std::move(*earlier), parent_live.has_value()};
  }
  KOVRA_TRY(const auto sender, conversation_of(db, run_id));
  KOVRA_TRY(const auto link, find_link(db, sender));
  // A helper is refused because its result reaches the parent by another path: run_ended writes
  // its report when the run ends.
  if (!link || link->link.kind == AgentKind::helper) {
    return agent_refusal("agent_notify_unsupported", "Only a conversation started by another can send to it.");
  }
  // The parent counts as existing when at least one run belongs to its conversation.
  KOVRA_TRY(const bool parent_exists, detail::ask(db, "SELECT EXISTS(SELECT 1 FROM runs WHERE conversation_id=?1)",
                                                  std::string_view(link->link.parent_session)));
  if (!parent_exists) {
    return agent_refusal("agent_parent_gone", "The conversation that started this one no longer exists.");
  }
  KOVRA_TRY(const auto parent_live, active_run(db, link->link.parent_session));
  AgentReport report;
  report.id = std::string(report_id);
  report.parent_session = link->link.parent_session;
  report.child_session = sender;
  report.child_run = std::string(run_id);
  report.name = link->link.name;
  report.kind = link->link.kind;
  report.status = "notice";
  report.text = std::string(text);
  // A parent with a live run gets the report through that run; otherwise the report waits until
  // consume_reports starts a run for it.
  report.delivery = parent_live ? ReportDelivery::queued : ReportDelivery::pending;
  const std::string payload = report.to_json();
  const std::string now = now_rfc3339();
  KOVRA_TRY_VOID(detail::exec(
      db,
      "INSERT INTO agent_reports(id,parent_session,child_run,payload,delivery,source,created_at) "
      "VALUES(?1,?2,?3,?4,'pending','notice',?5)",
      report_id, std::string_view(report.parent_session), run_id, std::string_view(payload), std::string_view(now)));
  // The row is stored as pending first and then handed to the parent's live run by its id, so the
  // insert has to come before this call.
  if (parent_live) KOVRA_TRY_VOID(queue_report(db, report_id, parent_live->id));
  // The event goes to the run recorded in the link as the child's parent run, which need not be
  // the run that is live now.
  KOVRA_TRY_VOID(emit_event(store, feed, link->link.parent_run, "agent.reported", report.to_value()));
  return NoticeOutcome{std::move(report), parent_live.has_value()};
}

// The two settings are independent. An empty report leaves the standing flag alone, and
// report_next can only be switched on here; run_ended switches it off once it is spent.
Result<StoredLink> set_agent_report(Store::Locked& store, EventFeed& feed, std::string_view child_session,
                                    std::optional<bool> report, bool report_next) {
  auto& db = store.connection();
  KOVRA_TRY(auto link, find_link(db, child_session));
  if (!link || link->link.kind == AgentKind::helper) return agent_refusal("agent_not_found", "No such conversation.");
  if (report) {
    KOVRA_TRY_VOID(detail::exec(db, "UPDATE agent_links SET report=?2 WHERE child_session=?1",
                                child_session, static_cast<std::int64_t>(*report ? 1 : 0)));
    // The loaded link is kept in step with the row because the event and the return value are both
    // built from it without reading it again.
    link->link.report = *report;
  }
  if (report_next) {
    KOVRA_TRY_VOID(detail::exec(db, "UPDATE agent_links SET report_next=1 WHERE child_session=?1", child_session));
  }
  // Sent even when neither setting was given. The JSON form has no report_next field, so the event
  // does not show that request.
  KOVRA_TRY_VOID(emit_event(store, feed, link->link.parent_run, "agent.state", link_json(*link)));
  return std::move(*link);
}

// Here run_id is the run that reads the report, not the child's run that wrote it, and sequence is
// the transcript entry in which it was read.
Result<void> mark_report_read(Store::Locked& store, EventFeed& feed, std::string_view run_id,
                              const AgentReport& report, std::int64_t sequence) {
  KOVRA_TRY_VOID(detail::exec(store.connection(), "UPDATE agent_reports SET read_sequence=?2 WHERE id=?1",
                              std::string_view(report.id), sequence));
  json::Object data;
  data["report_id"] = report.id;
  data["child_session"] = report.child_session;
  data["name"] = report.name;
  data["sequence"] = sequence;
  return emit_event(store, feed, run_id, "agent.report_read", data);
}

Result<void> report_message(Store::Locked& store, EventFeed& feed, std::string_view run_id, std::string_view payload) {
  auto& db = store.connection();
  KOVRA_TRY(const auto report, AgentReport::from_json(payload));
  KOVRA_TRY(const auto conversation, conversation_of(db, run_id));
  const auto message = Message::from_text("user", report.render());
  // The sequence returned for the new transcript entry is what marks the report as read, so the
  // append has to come first.
  KOVRA_TRY(const auto sequence, append_transcript(db, conversation, run_id, "agent_report", message.to_value()));
  return mark_report_read(store, feed, run_id, report, sequence);
}

// Begins a run with a placeholder prompt, then rewrites what that run stored so that its opening
// entry holds the waiting reports. The steps depend on each other and on one held store.
Result<std::optional<RunRecord>> consume_reports(Store::Locked& store, EventFeed& feed, agent_types::RunInput next,
                                                 const BeginRun& begin, const LoadRun& load) {
  auto& db = store.connection();
  KOVRA_TRY(const auto reports, pending_reports(db, next.session_id));
  KOVRA_TRY(const auto live, active_run(db, next.session_id));
  // Nothing has been written at this point, so a live run or an empty list ends the call without
  // effect.
  if (live || reports.empty()) return std::optional<RunRecord>();
  // The id follows from the oldest waiting report: with r1 and r2 waiting it is "reports:r1", and
  // a repeated call over the same reports builds the same id.
  next.request_id = "reports:" + reports.front().id;
  // Copied before next is moved into begin; the last steps need this text to find the message row
  // and to set the configured prompt.
  const std::string placeholder = next.prompt;
  KOVRA_TRY(auto begun, begin(std::move(next), std::nullopt));
  const std::string run_id = begun.id;
  const std::string conversation = begun.session_id;
  KOVRA_TRY_VOID(detail::exec(db, "INSERT OR IGNORE INTO agent_report_runs VALUES(?1)", std::string_view(run_id)));
  // The opening message already carries the reports. Entries left pending here would be picked up
  // by release_unread at the end of the run, which puts queued reports back to wait.
  KOVRA_TRY_VOID(detail::exec(db,
                              "UPDATE queued_inputs SET status='consumed' WHERE run_id=?1 AND kind='agent_report' "
                              "AND status='pending'",
                              std::string_view(run_id)));
  KOVRA_TRY(auto first, detail::bound(db, "SELECT MIN(sequence) FROM transcript WHERE run_id=?1",
                                      std::string_view(run_id)));
  KOVRA_TRY_VOID(first.step());
  // MIN over no rows still returns one row, holding NULL, so the empty case shows in the column
  // and not in the result of step.
  if (first.column_is_null(0)) return Error::coded("transcript_missing", "The begun run has no journal entry");
  const std::int64_t sequence = first.column_int64(0);
  const std::string message = reports_message(reports);
  // The first entry is rewritten in place, which keeps its sequence and therefore its position in
  // the transcript.
  KOVRA_TRY_VOID(detail::exec(db, "UPDATE transcript SET kind='agent_report',payload=?2 WHERE sequence=?1",
                              sequence, std::string_view(message)));
  KOVRA_TRY_VOID(detail::exec(db,
                              "UPDATE run_configurations SET payload=json_set(payload,'$.prompt',?2) WHERE run_id=?1",
                              std::string_view(run_id), std::string_view(placeholder)));
  // Removes just the newest user message whose content equals the placeholder, so an older message
  // with the same text stays. With no match MAX is NULL and nothing is deleted.
  KOVRA_TRY_VOID(detail::exec(db,
                              "DELETE FROM messages WHERE rowid=(SELECT MAX(rowid) FROM messages WHERE "
                              "conversation_id=?1 AND role='user' AND content=?2)",
                              std::string_view(conversation), std::string_view(placeholder)));
  // All the reports share one sequence because they were joined into one entry, but each gets its
  // own update and event.
  for (const auto& report : reports) KOVRA_TRY_VOID(mark_report_read(store, feed, run_id, report, sequence));
  // Loaded again because rows of the run were changed after begin returned it.
  KOVRA_TRY(auto run, load(run_id));
  return std::optional<RunRecord>(std::move(run));
}

Result<std::optional<RunRecord>> withdraw_reports(Store::Locked& store, EventFeed&, agent_types::RunInput resume,
                                                  const std::optional<std::vector<std::string>>& write_scope,
                                                  const BeginRun& begin) {
  auto& db = store.connection();
  KOVRA_TRY(const auto helpers, children_with_reports(db));
  // A session that is not among the listed children is left untouched and gives an empty result.
  if (std::find(helpers.begin(), helpers.end(), resume.session_id) == helpers.end()) {
    return std::optional<RunRecord>();
  }
  KOVRA_TRY_VOID(set_write_scope(db, resume.session_id, write_scope));
  // Has to be read before begin is called, since the run begun below belongs to the same session
  // and would then be the latest.
  KOVRA_TRY(const auto interrupted, latest_run_id(db, resume.session_id));
  if (!interrupted) return Error::coded("agent_run_missing", "Agent run missing");
  // Takes back the interrupted run's own report while it still waits. Notices, and reports that
  // have left the pending state, keep their delivery; a withdrawn one no longer matches
  // pending_reports.
  KOVRA_TRY_VOID(detail::exec(db,
                              "UPDATE agent_reports SET delivery='withdrawn' WHERE child_run=?1 AND source='run' AND "
                              "delivery='pending'",
                              std::string_view(*interrupted)));
  // For an interrupted run r7 the request id is "resume:r7" and resume_run_id is r7.
  resume.request_id = "resume:" + *interrupted;
  resume.resume_run_id = *interrupted;
  KOVRA_TRY(auto run, begin(std::move(resume), std::nullopt));
  KOVRA_TRY_VOID(detail::exec(db, "INSERT OR IGNORE INTO agent_parent_runs VALUES(?1)", std::string_view(run.id)));
  return std::optional<RunRecord>(std::move(run));
}

}  // namespace kovra::runtime::store::agent_links
