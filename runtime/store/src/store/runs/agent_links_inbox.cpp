// Messages from a parent to its child agents: delivered into the child's run in progress when it
// can take them, else kept in the child's inbox until a run is begun that takes them all, or until
// no run can be begun and the parent is told so.

#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/helper_release.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::agent_links {
namespace {

using agent_core::agents::MessageRequest;
using agent_core::engine::agent_refusal;
using agent_core::ports::AgentState;
using agent_core::ports::InboxMode;
using agent_types::agents::AgentKind;
using agent_types::agents::ReportDelivery;

// The enum value is used directly as an index, so the names in kInboxModeNames must stay in the
// order of InboxMode. The text is stored as the mode of an inbox row and also as the kind of a
// queued input.
std::string_view mode_text(InboxMode mode) {
  return agent_core::ports::kInboxModeNames[static_cast<std::size_t>(mode)];
}

// A message id seen before answers what the first delivery did, and writes nothing.
Result<std::optional<MessageOutcome>> replayed(sqlite::Database& db, std::string_view id) {
  // The run's queue is asked first because a message delivered into a run has a row under the same
  // id in both tables, and only this answer can name the run.
  KOVRA_TRY(auto queued, detail::bound(db, "SELECT run_id FROM queued_inputs WHERE id=?1", id));
  KOVRA_TRY(const bool in_run, queued.step());
  if (in_run) return std::optional<MessageOutcome>(MessageOutcome{true, std::string(queued.column_text(0))});
  // No state is filtered here, so a message that is pending, taken or failed counts as seen and is
  // not inserted again.
  KOVRA_TRY(const bool inboxed, detail::ask(db, "SELECT EXISTS(SELECT 1 FROM agent_inbox WHERE id=?1)", id));
  if (inboxed) return std::optional<MessageOutcome>(MessageOutcome{});
  return std::optional<MessageOutcome>();
}

// Stores the message without a run. The 'pending' state is what has_pending_inbox, take_inbox and
// fail_inbox look for, and using the invocation as id is what lets replayed recognise a repeat.
Result<void> insert_pending(sqlite::Database& db, const MessageRequest& request) {
  return detail::exec(db, "INSERT INTO agent_inbox(id,child_session,text,mode,state) VALUES(?1,?2,?3,?4,'pending')",
                      std::string_view(request.invocation), std::string_view(request.child_session),
                      std::string_view(request.text), mode_text(request.mode));
}

// Writes the message twice under one id: once as input for the live run, once as an inbox row that
// names that run.
Result<MessageOutcome> deliver_to_run(sqlite::Database& db, const MessageRequest& request, const std::string& run) {
  const std::string now = now_rfc3339();
  KOVRA_TRY_VOID(detail::exec(db,
                              "INSERT INTO queued_inputs(id,run_id,kind,text,status,created_at) "
                              "VALUES(?1,?2,?3,?4,'pending',?5)",
                              std::string_view(request.invocation), std::string_view(run), mode_text(request.mode),
                              std::string_view(request.text), std::string_view(now)));
  // The row starts as 'queued', not 'pending', so take_inbox does not put the same text into a
  // later run and fail_inbox does not report it as undelivered.
  KOVRA_TRY_VOID(detail::exec(db,
                              "INSERT INTO agent_inbox(id,child_session,text,mode,state,run) "
                              "VALUES(?1,?2,?3,?4,'queued',?5)",
                              std::string_view(request.invocation), std::string_view(request.child_session),
                              std::string_view(request.text), mode_text(request.mode), std::string_view(run)));
  return MessageOutcome{true, run};
}

// Takes the link by value so that the event can carry the new state while the caller's copy stays
// as it was. A link already running causes neither a write nor an event.
Result<void> mark_running(Store::Locked& store, EventFeed& feed, StoredLink link) {
  if (link.link.state == AgentState::running) return ok();
  KOVRA_TRY_VOID(detail::exec(store.connection(), "UPDATE agent_links SET state='running' WHERE child_session=?1",
                              std::string_view(link.link.child_session)));
  link.link.state = AgentState::running;
  return emit_event(store, feed, link.link.parent_run, "agent.state", link_json(link));
}

// A child without a live run: waiting messages already hold its place; else it must fit under the
// limit of running siblings and beside their write scopes before it counts as running.
Result<MessageOutcome> inbox_for_idle(Store::Locked& store, EventFeed& feed, const MessageRequest& request,
                                      const StoredLink& link) {
  auto& db = store.connection();
  KOVRA_TRY(const bool waiting, has_pending_inbox(db, request.child_session));
  if (!waiting) {
    KOVRA_TRY(auto count, detail::bound(db,
                                        "SELECT COUNT(*) FROM agent_links WHERE parent_session=?1 AND "
                                        "state='running' AND child_session!=?2",
                                        std::string_view(link.link.parent_session),
                                        std::string_view(request.child_session)));
    // COUNT(*) yields a row even when nothing matches, so only an error needs handling here.
    KOVRA_TRY_VOID(count.step());
    // The child itself is left out of the count, so its own running state cannot refuse it. With
    // max_children at 3, two other running siblings let it in as the third, while three give 3 >=
    // 3 and a refusal.
    if (count.column_int64(0) >= static_cast<std::int64_t>(request.max_children)) {
      return agent_refusal(
          "agent_limit_children",
          std::to_string(request.max_children) + " agents are running; wait for a report before starting another.");
    }
    if (link.link.write_scope) {
      KOVRA_TRY_VOID(check_write_scope(db, link.link.parent_session, request.child_session, *link.link.write_scope));
    }
    // The link is marked before any run exists. From here on, the limit and write scope checks
    // made for its siblings count this child, which holds its place until a run is begun or
    // fail_inbox gives up.
    KOVRA_TRY_VOID(mark_running(store, feed, link));
  }
  KOVRA_TRY_VOID(insert_pending(db, request));
  return MessageOutcome{};
}

}  // namespace

// Picks one of three routes: an idle child goes through inbox_for_idle, a live run that can still
// take input gets the message directly, and otherwise the message waits in the inbox.
Result<MessageOutcome> message_agent(Store::Locked& store, EventFeed& feed, const MessageRequest& request) {
  auto& db = store.connection();
  KOVRA_TRY(const auto link, find_link(db, request.child_session));
  if (!link) return agent_not_found();
  // This comes before any change or limit check, so a repeated message gets its answer even when
  // the limits would now refuse a new one.
  KOVRA_TRY(auto earlier, replayed(db, request.invocation));
  if (earlier) return std::move(*earlier);
  // Set before the route is chosen, so it applies to a conversation child whether the message is
  // queued into a run or left in the inbox.
  if (link->link.kind == AgentKind::conversation) {
    KOVRA_TRY_VOID(detail::exec(db, "UPDATE agent_links SET report_next=1 WHERE child_session=?1",
                                std::string_view(request.child_session)));
  }
  KOVRA_TRY(const auto live, active_run(db, request.child_session));
  if (!live) return inbox_for_idle(store, feed, request, *link);
  // A run that has been asked to stop gets no further input, even for a message that does not
  // interrupt; such a message falls through to the inbox.
  if (request.mode != InboxMode::interrupt && !live->stop_requested) return deliver_to_run(db, request, live->id);
  MessageOutcome outcome;
  // The stop is requested once. A second interrupt during the same stop only adds its message, and
  // its outcome names no run.
  if (request.mode == InboxMode::interrupt && !live->stop_requested) {
    KOVRA_TRY_VOID(run_recovery::request_stop(db, live->id));
    KOVRA_TRY_VOID(store::release_helpers(store, feed, request.child_session));
    outcome.run = live->id;
  }
  // The message stays pending while the stopping run is live, because take_inbox begins nothing
  // until that run has ended.
  KOVRA_TRY_VOID(insert_pending(db, request));
  return outcome;
}

// Begins one run from all the pending messages of next.session_id. The caller fills in the rest of
// next, but its request_id and prompt are overwritten here. An empty result means that a run is
// already live or nothing waits.
Result<std::optional<RunRecord>> take_inbox(Store::Locked& store, EventFeed&, agent_types::RunInput next,
                                            const std::optional<std::vector<std::string>>& write_scope,
                                            const BeginRun& begin) {
  auto& db = store.connection();
  KOVRA_TRY(const auto live, active_run(db, next.session_id));
  if (live) return std::optional<RunRecord>();
  KOVRA_TRY(const bool waiting, has_pending_inbox(db, next.session_id));
  if (!waiting) return std::optional<RunRecord>();
  // Done before the messages are read, so a conflict with a running sibling returns while they are
  // still pending. A missing scope clears the stored one.
  KOVRA_TRY_VOID(set_write_scope(db, next.session_id, write_scope));
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT id,text FROM agent_inbox WHERE child_session=?1 AND state='pending' "
                                     "ORDER BY rowid",
                                     std::string_view(next.session_id)));
  std::vector<std::string> ids;
  std::string prompt;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    ids.emplace_back(stmt.column_text(0));
    // The separator goes only between messages: "a" and "b" become "a", a blank line, then "b",
    // and a single message is passed on unchanged.
    if (ids.size() > 1) prompt += "\n\n";
    prompt += stmt.column_text(1);
  }
  if (ids.empty()) return std::optional<RunRecord>();
  // Derived from the oldest pending message, so another attempt with that message still first
  // carries the same request id. Messages m1 and m2 give "messages:m1".
  next.request_id = "messages:" + ids.front();
  next.prompt = std::move(prompt);
  KOVRA_TRY(auto run, begin(std::move(next), std::nullopt));
  KOVRA_TRY_VOID(detail::exec(db, "INSERT OR IGNORE INTO agent_parent_runs VALUES(?1)", std::string_view(run.id)));
  // Marks exactly the ids whose text went into the prompt. It must follow begin, both for the run
  // id and so that a failed begin returns before any message is marked as taken.
  for (const auto& id : ids) {
    KOVRA_TRY_VOID(detail::exec(db, "UPDATE agent_inbox SET state='taken',run=?2 WHERE id=?1",
                                std::string_view(id), std::string_view(run.id)));
  }
  return std::optional<RunRecord>(std::move(run));
}

// Gives up on the pending messages and tells the parent with a single report, however many there
// were. The report is queued into the parent's live run, or left pending for run_started to pick
// up.
Result<std::optional<AgentReport>> fail_inbox(Store::Locked& store, EventFeed& feed, std::string_view child_session,
                                              std::string_view error) {
  auto& db = store.connection();
  KOVRA_TRY(const auto link, find_link(db, child_session));
  if (!link) return agent_not_found();
  KOVRA_TRY_VOID(detail::exec(db, "UPDATE agent_inbox SET state='failed' WHERE child_session=?1 AND state='pending'",
                              child_session));
  // The count belongs to the latest statement that changed rows, so it must be read before
  // anything else is written. Zero means nothing was waiting, and no report is made.
  const auto failed = db.changes();
  if (failed == 0) return std::optional<AgentReport>();
  KOVRA_TRY_VOID(set_state(store, feed, child_session, AgentState::failed));
  // A report must name a run of the child, so the newest one stands in although it did not fail on
  // these messages. A child that never had a run ends in an error.
  KOVRA_TRY(const auto child_run, latest_run_id(db, child_session));
  if (!child_run) return Error::coded("agent_run_missing", "Agent run missing");
  KOVRA_TRY(const auto parent_live, active_run(db, link->link.parent_session));
  AgentReport report;
  report.id = uuid::v4();
  report.parent_session = link->link.parent_session;
  report.child_session = std::string(child_session);
  report.child_run = *child_run;
  report.name = link->link.name;
  report.kind = link->link.kind;
  report.status = "failed";
  report.text = std::to_string(failed) + " message(s) to this agent could not start a run.";
  report.error = std::string(error);
  // The payload is serialised with the delivery it is about to have, while the row below starts as
  // 'pending' and is moved to 'queued' by queue_report.
  report.delivery = parent_live ? ReportDelivery::queued : ReportDelivery::pending;
  const std::string payload = report.to_json();
  const std::string now = now_rfc3339();
  // The source 'message' keeps this report apart from those about a run's own end, which
  // parent_awaiting_report and children_with_reports select by source 'run'.
  KOVRA_TRY_VOID(
      detail::exec(db,
                   "INSERT INTO agent_reports(id,parent_session,child_run,payload,delivery,source,created_at) "
                   "VALUES(?1,?2,?3,?4,'pending','message',?5)",
                   std::string_view(report.id), std::string_view(report.parent_session),
                   std::string_view(report.child_run), std::string_view(payload), std::string_view(now)));
  // The row has to exist by now, since queue_report reads the payload back from the table.
  if (parent_live) KOVRA_TRY_VOID(queue_report(db, report.id, parent_live->id));
  KOVRA_TRY_VOID(emit_event(store, feed, link->link.parent_run, "agent.reported", report.to_value()));
  return std::optional<AgentReport>(std::move(report));
}

}  // namespace kovra::runtime::store::agent_links
