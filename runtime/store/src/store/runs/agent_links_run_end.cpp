// The end of a run as the agent links see it: reports and messages the run held but never read go
// back to wait, and a child's link takes its new state and, when one is due, writes its report to
// the parent. Runs inside the transaction that ends the run, so both are stored together or not
// at all.

#include "kovra/agent_types/context.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/run_lookups.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::agent_links {
namespace {

using agent_core::ports::AgentState;
using agent_types::agents::AgentKind;
using agent_types::agents::ReportDelivery;
using agent_types::context::Message;

// Used as a subquery with the run id as ?1, so every statement that embeds it must bind the run id
// first. Any status other than consumed counts as unread, including cancelled and released.
inline constexpr std::string_view kUnread =
    "SELECT id FROM queued_inputs WHERE run_id=?1 AND kind IN ('follow_up','steer') AND status NOT IN ('consumed')";

// Any other status gives nullopt, on which run_ended returns without touching reports, messages or
// links.
std::optional<AgentState> end_state(std::string_view status) {
  if (status == "completed") return AgentState::idle;
  if (status == "failed") return AgentState::failed;
  if (status == "cancelled") return AgentState::cancelled;
  if (status == "interrupted") return AgentState::interrupted;
  return std::nullopt;
}

// Returns a view into the given text, which must outlive it. In "  ok \n" the first kept index is
// 2 and the last is 3, so the length is 3 - 2 + 1 = 2. Blank text returns early because npos
// cannot be used in that sum.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Reports parked in the run and messages it took go back to wait; messages of a stopped run are
// dropped.
Result<void> release_unread(sqlite::Database& db, std::string_view run_id) {
  // Must run before the next statement: the reports are found through queue entries that are still
  // pending or cancelled, and that statement turns those entries into released. The ending run's
  // id is kept in released_by.
  KOVRA_TRY_VOID(
      detail::exec(db,
                   "UPDATE agent_reports SET delivery='pending',released_by=?1 WHERE delivery='queued' AND id IN\n"
                   "(SELECT json_extract(text,'$.id') FROM queued_inputs WHERE run_id=?1 AND "
                   "kind='agent_report' AND status IN ('pending','cancelled'))",
                   run_id));
  KOVRA_TRY_VOID(detail::exec(db,
                              "UPDATE queued_inputs SET status='released' WHERE run_id=?1 AND kind='agent_report' AND "
                              "status IN ('pending','cancelled')",
                              run_id));
  KOVRA_TRY(const auto status, run_status_of(db, run_id));
  if (!status) return Error::coded("run_not_found", "Run not found");
  // A stop can be requested while the run ends with another status, so the request is checked as
  // well. Either one means the unread messages are dropped and not kept for a later run.
  bool drop = *status == run_status_text(RunStatus::cancelled);
  if (!drop) {
    KOVRA_TRY(drop, run_recovery::stop_requested(db, run_id));
  }
  const std::string_view target = drop ? "dropped" : "pending";
  // Messages that go back to pending also lose their tie to this run. run_ended asks about waiting
  // messages after this step.
  KOVRA_TRY_VOID(detail::exec(
      db, "UPDATE agent_inbox SET state=?2,run=NULL WHERE state='queued' AND id IN (" + std::string(kUnread) + ")",
      run_id, target));
  // Limited to queue entries that have an inbox row; other unread entries keep their status.
  KOVRA_TRY_VOID(detail::exec(db,
                              "UPDATE queued_inputs SET status='released' WHERE id IN (SELECT id FROM agent_inbox "
                              "WHERE id IN (" +
                                  std::string(kUnread) + "))",
                              run_id));
  return ok();
}

// The newest assistant message with text: its text parts joined by a line feed.
Result<std::string> answer_text(sqlite::Database& db, std::string_view run_id) {
  // Walks from the newest entry back and returns the first assistant text that is not blank,
  // untrimmed. Payloads that cannot be read are skipped, and an empty string means that no such
  // text exists.
  KOVRA_TRY(const auto payloads,
            detail::texts(db, "SELECT payload FROM transcript WHERE run_id=?1 ORDER BY sequence DESC", run_id));
  for (const auto& payload : payloads) {
    auto message = Message::from_json(payload);
    if (!message || message->role != "assistant") continue;
    std::string text = message->text_content();
    if (!trimmed(text).empty()) return text;
  }
  return std::string();
}

// Returns the oldest user message of the run, even when its text is empty; an empty string also
// stands for a run without one.
Result<std::string> run_user_text(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(const auto payloads,
            detail::texts(db, "SELECT payload FROM transcript WHERE run_id=?1 ORDER BY sequence", run_id));
  for (const auto& payload : payloads) {
    auto message = Message::from_json(payload);
    if (message && message->role == "user") return message->text_content();
  }
  return std::string();
}

// Both sides are compared without outer whitespace, so a notice "Done" matches an answer "Done\n".
// A blank answer never counts as a repeat, and only notices sent by this same run are compared.
Result<bool> notice_repeats(sqlite::Database& db, std::string_view run_id, std::string_view text) {
  const auto answer = trimmed(text);
  if (answer.empty()) return false;
  KOVRA_TRY(const auto payloads,
            detail::texts(db, "SELECT payload FROM agent_reports WHERE child_run=?1 AND source='notice'", run_id));
  for (const auto& payload : payloads) {
    auto notice = AgentReport::from_json(payload);
    if (notice && trimmed(notice->text) == answer) return true;
  }
  return false;
}

// The link is taken by value so that its state can be changed for the event. clear_next spends the
// one-time report request in the same update; without it a standing request is kept.
Result<void> write_state(Store::Locked& store, EventFeed& feed, StoredLink link, AgentState state, bool clear_next) {
  const std::string_view sql = clear_next ? "UPDATE agent_links SET state=?2,report_next=0 WHERE child_session=?1"
                                          : "UPDATE agent_links SET state=?2 WHERE child_session=?1";
  KOVRA_TRY_VOID(detail::exec(store.connection(), sql,
                              std::string_view(link.link.child_session), agent_core::ports::as_str(state)));
  link.link.state = state;
  return emit_event(store, feed, link.link.parent_run, "agent.state", link_json(link));
}

}  // namespace

Result<void> run_ended(Store::Locked& store, EventFeed& feed, std::string_view run_id, std::string_view status) {
  auto state = end_state(status);
  if (!state) return ok();
  auto& db = store.connection();
  // Comes before the link lookup because a run whose conversation has no link can hold unread
  // reports and messages too. It also has to come before the check for waiting messages below.
  KOVRA_TRY_VOID(release_unread(db, run_id));
  KOVRA_TRY(auto run, detail::bound(db, "SELECT conversation_id,error FROM runs WHERE id=?1", run_id));
  KOVRA_TRY(const bool found, run.step());
  if (!found) return Error::coded("run_not_found", "Run not found");
  const std::string child(run.column_text(0));
  const auto error = detail::optional_text(run, 1);
  KOVRA_TRY(auto link, find_link(db, child));
  if (!link) return ok();
  const bool cancelled = status == "cancelled";
  if (!cancelled) {
    KOVRA_TRY(const bool waiting, has_pending_inbox(db, child));
    // With messages still waiting the child is shown as running, not as idle, failed or
    // interrupted. The report written below still carries the status the run ended with.
    if (waiting) state = AgentState::running;
  }
  KOVRA_TRY(const bool report_next, detail::ask(db, "SELECT report_next FROM agent_links WHERE child_session=?1",
                                                std::string_view(child)));
  const bool helper = link->link.kind == AgentKind::helper;
  // A helper always owes a report, even when cancelled. A conversation owes one if it was not
  // cancelled and either flag is set: report off with report_next on is due after "completed", but
  // not after "cancelled", and report_next then stays set.
  const bool due = helper || (!cancelled && (link->link.report || report_next));
  if (!due) {
    // Without a report due, an unchanged state needs neither a write nor an event.
    if (link->link.state == *state) return ok();
    return write_state(store, feed, std::move(*link), *state, false);
  }
  KOVRA_TRY(auto text, answer_text(db, run_id));
  std::optional<std::string> user_wrote;
  // Worked out only for a conversation that reports through its standing flag; for a helper or a
  // one-time request the field stays empty.
  if (!helper && !report_next) {
    KOVRA_TRY(const auto first, run_user_text(db, run_id));
    user_wrote = agent_types::agents::user_began(first);
  }
  if (!helper) {
    KOVRA_TRY(const bool repeated, notice_repeats(db, run_id, text));
    // The parent already has this text as a notice, so no second report is written, but the state
    // is still stored and the one-time request counts as spent.
    if (repeated) return write_state(store, feed, std::move(*link), *state, true);
  }
  KOVRA_TRY(const auto parent_live, active_run(db, link->link.parent_session));
  AgentReport report;
  report.id = uuid::v4();
  report.parent_session = link->link.parent_session;
  report.child_session = child;
  report.child_run = std::string(run_id);
  report.name = link->link.name;
  report.kind = link->link.kind;
  report.status = std::string(status);
  report.error = error;
  report.text = std::move(text);
  // Cancellation is tested first, so a cancelled helper's report is silent even when the parent
  // has a live run.
  report.delivery = cancelled ? ReportDelivery::silent : parent_live ? ReportDelivery::queued : ReportDelivery::pending;
  report.user_wrote = std::move(user_wrote);
  const std::string payload = report.to_json();
  const std::string now = now_rfc3339();
  KOVRA_TRY_VOID(detail::exec(db,
                              "INSERT OR IGNORE INTO agent_reports(id,parent_session,child_run,payload,delivery,source,"
                              "created_at) VALUES(?1,?2,?3,?4,?5,'run',?6)",
                              std::string_view(report.id), std::string_view(report.parent_session), run_id,
                              std::string_view(payload), std::string_view(cancelled ? "silent" : "pending"),
                              std::string_view(now)));
  // Has to follow the insert directly, because the count belongs to the latest change on the
  // connection. Zero means that the insert was ignored, and the call ends without queueing a
  // report or sending an event.
  if (db.changes() == 0) return ok();
  if (!cancelled && parent_live) KOVRA_TRY_VOID(queue_report(db, report.id, parent_live->id));
  // Copied because the link is moved into write_state on the next line, while the last event still
  // needs the run id.
  const std::string parent_run = link->link.parent_run;
  KOVRA_TRY_VOID(write_state(store, feed, std::move(*link), *state, true));
  return emit_event(store, feed, parent_run, "agent.reported", report.to_value());
}

}  // namespace kovra::runtime::store::agent_links
