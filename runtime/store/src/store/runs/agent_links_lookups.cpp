// Lookups and small link changes the agent operations share: a conversation's live and newest
// run, waiting inbox messages, the queueing of a report into a run, a link's state and write scope
// outside a run's end, and the sessions that wait for a run to be begun for them.

#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/agent_types/agents.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::agent_links {
namespace {

using agent_core::engine::agent_refusal;
using agent_core::ports::AgentState;

// Reads a stored scope, a JSON array of strings: ["src","docs"] gives two paths and [] gives none.
// Anything else is an error, not an empty scope, so a damaged value cannot pass as a child that
// writes nowhere.
Result<std::vector<std::string>> paths_of(std::string_view text) {
  KOVRA_TRY(auto value, json::parse(text));
  if (!value.is_array()) return Error::coded("invalid_write_scope", "A write scope is a list of paths");
  std::vector<std::string> paths;
  for (const auto& path : value.as_array()) {
    if (!path.is_string()) return Error::coded("invalid_write_scope", "A write scope is a list of paths");
    paths.emplace_back(path.as_string());
  }
  return paths;
}

}  // namespace

// Finds the run that can currently hold the conversation, if there is one. Callers use an empty
// result as the sign that a new run may be begun.
Result<std::optional<ActiveRun>> active_run(sqlite::Database& db, std::string_view conversation_id) {
  // The comparison status='running' counts as 1 or 0, so a running run comes before one in another
  // live status, even a newer one. Among equals the highest rowid wins.
  const std::string sql = "SELECT id FROM runs WHERE conversation_id=?1 AND status IN " +
                          std::string(kLiveRunStatuses) + " ORDER BY status='running' DESC, rowid DESC LIMIT 1";
  KOVRA_TRY(auto stmt, detail::bound(db, sql, conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<ActiveRun>();
  ActiveRun run{std::string(stmt.column_text(0)), false};
  // A run asked to stop still counts as live until its status changes, so the request is returned
  // beside the id and the caller decides whether input may still go in.
  KOVRA_TRY(run.stop_requested, run_recovery::stop_requested(db, run.id));
  return std::optional<ActiveRun>(std::move(run));
}

// Unlike active_run, this ignores the status, so a finished run is found too. It is empty only
// when the conversation has no run at all.
Result<std::optional<std::string>> latest_run_id(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT id FROM runs WHERE conversation_id=?1 ORDER BY rowid DESC LIMIT 1",
                                     conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

Result<bool> has_pending_inbox(sqlite::Database& db, std::string_view child_session) {
  return detail::ask(db, "SELECT EXISTS(SELECT 1 FROM agent_inbox WHERE child_session=?1 AND state='pending')",
                     child_session);
}

// take_inbox records here the runs it begins from a parent's messages.
Result<bool> is_parent_run(sqlite::Database& db, std::string_view run_id) {
  return detail::ask(db, "SELECT EXISTS(SELECT 1 FROM agent_parent_runs WHERE run_id=?1)", run_id);
}

// Two kinds of pending report match: one about this run's own end, and one this run released, the
// latter only while the run's status is among the resumable ones. The parent of the oldest match
// is returned.
Result<std::optional<std::string>> parent_awaiting_report(sqlite::Database& db, std::string_view run_id) {
  static const std::string sql =
      "SELECT parent_session FROM agent_reports WHERE delivery='pending' AND "
      "((child_run=?1 AND source='run') OR (released_by=?1 AND (SELECT status FROM runs WHERE "
      "id=?1) IN " + std::string(kResumableRunStatuses) + ")) ORDER BY rowid LIMIT 1";
  KOVRA_TRY(auto stmt, detail::bound(db, sql, run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

// Copies a report into a run's queue and marks it as queued. The report row must already exist,
// and the run is not checked here.
Result<void> queue_report(sqlite::Database& db, std::string_view report_id, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT payload FROM agent_reports WHERE id=?1", report_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Error::coded("agent_report_missing", "Agent report missing");
  const std::string payload(stmt.column_text(0));
  // Joining both ids keeps the input's id distinct for each run: report r1 queued into run x
  // becomes "r1@x", and into run y "r1@y".
  const std::string id = std::string(report_id) + "@" + std::string(run_id);
  const std::string now = now_rfc3339();
  KOVRA_TRY_VOID(detail::exec(db,
                              "INSERT INTO queued_inputs(id,run_id,kind,text,status,created_at) "
                              "VALUES(?1,?2,'agent_report',?3,'pending',?4)",
                              std::string_view(id), run_id, std::string_view(payload), std::string_view(now)));
  // Leaving 'pending' takes the report out of the queries for waiting reports, so run_started does
  // not queue it again into the next run.
  return detail::exec(db, "UPDATE agent_reports SET delivery='queued' WHERE id=?1", report_id);
}

// Ends a link's running state when no run is left to do so. It is a quiet success when the link is
// missing, is not running or still has a live run, so callers need not check first.
Result<void> set_state(Store::Locked& store, EventFeed& feed, std::string_view child_session, AgentState state) {
  auto& db = store.connection();
  KOVRA_TRY(auto link, find_link(db, child_session));
  if (!link || link->link.state != AgentState::running) return ok();
  KOVRA_TRY(const auto live, active_run(db, child_session));
  // A live run keeps the link running, since the child is still at work whatever became of its
  // messages.
  if (live) return ok();
  // Only two results are possible: cancelled is kept, and every other state passed in is stored as
  // failed, so passing interrupted also gives failed.
  link->link.state = state == AgentState::cancelled ? AgentState::cancelled : AgentState::failed;
  KOVRA_TRY_VOID(detail::exec(db, "UPDATE agent_links SET state=?2 WHERE child_session=?1",
                              child_session, agent_core::ports::as_str(link->link.state)));
  return emit_event(store, feed, link->link.parent_run, "agent.state", link_json(*link));
}

// Refuses paths that overlap those of a running sibling. The excluded child is skipped so that its
// own stored scope cannot conflict with its new one, and siblings without a scope are not
// compared.
Result<void> check_write_scope(sqlite::Database& db, std::string_view parent_session, std::string_view excluded,
                               const std::vector<std::string>& candidates) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT name,write_scope FROM agent_links WHERE parent_session=?1 AND "
                                     "state='running' AND child_session!=?2 AND write_scope IS NOT NULL",
                                     parent_session, excluded));
  // The texts are copied into strings because SQLite's column text does not outlast the next step
  // of the statement.
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    rows.emplace_back(stmt.column_text(0), stmt.column_text(1));
  }
  for (const auto& [name, text] : rows) {
    // A sibling's scope that cannot be read fails the whole check, so the overlap is never assumed
    // to be absent.
    KOVRA_TRY(const auto theirs, paths_of(text));
    // The pair holds the candidate path first and the sibling's path second, and the message below
    // relies on that order.
    const auto pair = agent_types::agents::overlap(candidates, theirs);
    if (!pair) continue;
    return agent_refusal("agent_write_scope_conflict", "It would write " + pair->first + ", where the running agent " +
                                                           name + " writes " + pair->second +
                                                           "; give them separate places or wait for its report.");
  }
  return ok();
}

// Clearing the scope needs no check, as a link without one is left out of the comparison. A new
// scope is stored only after it has been held against the running siblings.
Result<void> set_write_scope(sqlite::Database& db, std::string_view child_session,
                             const std::optional<std::vector<std::string>>& paths) {
  KOVRA_TRY(const auto link, find_link(db, child_session));
  if (!link) return agent_not_found();
  if (!paths) return detail::exec(db, "UPDATE agent_links SET write_scope=NULL WHERE child_session=?1", child_session);
  KOVRA_TRY_VOID(check_write_scope(db, link->link.parent_session, child_session, *paths));
  const std::string text = write_scope_text(*paths);
  return detail::exec(db, "UPDATE agent_links SET write_scope=?2 WHERE child_session=?1",
                      child_session, std::string_view(text));
}

// Finds interrupted helpers whose newest run was itself interrupted and whose report is still
// pending. Because only the newest run is joined, a helper that has since begun another run is not
// matched through the old one.
Result<std::vector<std::string>> children_with_reports(sqlite::Database& db) {
  return detail::texts(db,
                       "SELECT l.child_session FROM agent_links l INDEXED BY agent_links_interrupted\n"
                       "JOIN runs r ON r.id=(SELECT id FROM runs WHERE conversation_id=l.child_session ORDER BY "
                       "rowid DESC LIMIT 1)\n"
                       "JOIN agent_reports a ON a.child_run=r.id AND a.source='run'\n"
                       "WHERE l.kind='helper' AND l.state='interrupted' AND r.status='interrupted' AND "
                       "a.delivery='pending'\n"
                       "ORDER BY l.rowid");
}

// Children with a live run are left out, as take_inbox would begin nothing for them. DISTINCT
// names a child once, however many messages wait for it.
Result<std::vector<std::string>> children_with_inbox(sqlite::Database& db) {
  return detail::texts(db,
                       "SELECT DISTINCT i.child_session FROM agent_inbox i INDEXED BY agent_inbox_pending WHERE "
                       "i.state='pending' AND NOT EXISTS("
                       "SELECT 1 FROM runs r WHERE r.conversation_id=i.child_session AND r.status IN " +
                           std::string(kLiveRunStatuses) + ")");
}

// A parent with a live run is left out, so what remains are the conversations whose reports need a
// new run to carry them. Several reports for one parent give one entry.
Result<std::vector<std::string>> parents_with_reports(sqlite::Database& db) {
  return detail::texts(db,
                       "SELECT DISTINCT a.parent_session FROM agent_reports a INDEXED BY agent_reports_pending "
                       "WHERE a.delivery='pending' AND NOT EXISTS(SELECT 1 FROM runs r "
                       "WHERE r.conversation_id=a.parent_session AND r.status IN " +
                           std::string(kLiveRunStatuses) + ")");
}

// Handles the conversation in both of its possible roles: as a parent it receives its waiting
// reports, and as a child its link is set to running.
Result<void> run_started(Store::Locked& store, EventFeed& feed, std::string_view conversation_id,
                         std::string_view run_id) {
  auto& db = store.connection();
  // The ids are collected before the loop because queue_report changes the delivery column that
  // this query filters on. Row order hands the reports over oldest first.
  KOVRA_TRY(const auto waiting, detail::texts(db,
                                              "SELECT id FROM agent_reports WHERE parent_session=?1 AND "
                                              "delivery='pending' ORDER BY rowid",
                                              conversation_id));
  for (const auto& report : waiting) KOVRA_TRY_VOID(queue_report(db, report, run_id));
  KOVRA_TRY(auto link, find_link(db, conversation_id));
  // An ordinary conversation has no link and is done here. So is a child that inbox_for_idle
  // already marked as running, which avoids a second event for the same change.
  if (!link || link->link.state == AgentState::running) return ok();
  KOVRA_TRY_VOID(detail::exec(db, "UPDATE agent_links SET state='running' WHERE child_session=?1", conversation_id));
  link->link.state = AgentState::running;
  return emit_event(store, feed, link->link.parent_run, "agent.state", link_json(*link));
}

}  // namespace kovra::runtime::store::agent_links
