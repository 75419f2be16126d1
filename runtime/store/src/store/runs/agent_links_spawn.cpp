// Spawning a child agent: the checks a parent run must pass, the optional copy of the parent's
// conversation, the child's first run, its link and the "agent.spawned" event. A repeated request
// of the same tool invocation answers the child it created.

#include "store/runs/agent_links_grant.hpp"
#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::agent_links {
namespace {

using agent_core::agents::SpawnRequest;
using agent_core::engine::agent_refusal;
using agent_types::agents::AgentKind;

// Both refusals of running_parent use this text, so a parent that has ended and one that was asked
// to stop read the same to the caller.
constexpr std::string_view kParentStopped = "The run that would start this agent has ended or is stopping.";

// Answers a repeated spawn from the link already stored. The child's oldest run by rowid is taken,
// passing over runs whose client_request_id starts with 'fork:'. The first run needs a
// client_request_id, since NULL NOT LIKE gives NULL in SQL and such a row is not selected. The
// final false tells the caller that nothing was created, where spawn's own last return says true.
Result<SpawnOutcome> existing_child(sqlite::Database& db, StoredLink link, const LoadRun& load) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT id FROM runs WHERE conversation_id=?1 AND client_request_id NOT LIKE "
                                     "'fork:%' ORDER BY rowid LIMIT 1",
                                     std::string_view(link.link.child_session)));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Error::coded("agent_run_missing", "Agent run missing");
  KOVRA_TRY(auto run, load(stmt.column_text(0)));
  return SpawnOutcome{std::move(link), std::move(run), false};
}

// The parent run's conversation, while that run is running and no stop was asked for it.
Result<std::string> running_parent(sqlite::Database& db, std::string_view parent_run) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT conversation_id,status FROM runs WHERE id=?1", parent_run));
  KOVRA_TRY(const bool row, stmt.step());
  // An unknown run and a run in another status get the same refusal, so the caller cannot tell
  // them apart by the code.
  if (!row || stmt.column_text(1) != "running") return agent_refusal("agent_parent_stopped", kParentStopped);
  // Copied because the column text belongs to the statement, which is gone once this function
  // returns.
  std::string session(stmt.column_text(0));
  // A stop request is looked up apart from the status: a run can still read 'running' after its
  // stop was asked for, and it must not start new agents then.
  KOVRA_TRY(const bool stopping, run_recovery::stop_requested(db, parent_run));
  if (stopping) return agent_refusal("agent_parent_stopped", kParentStopped);
  return session;
}

// Depth counts helpers below helpers. A parent without a link, or one linked as a conversation,
// starts again at 1. With max_depth 2, a helper at depth 1 may start a child at depth 2, while a
// helper at depth 2 would give 3 and is refused. A max_depth of 0 refuses even the first child.
Result<std::uint32_t> child_depth(sqlite::Database& db, std::string_view parent_session, std::uint32_t max_depth) {
  KOVRA_TRY(const auto parent_link, find_link(db, parent_session));
  const bool helper_parent = parent_link && parent_link->link.kind == AgentKind::helper;
  const std::uint32_t depth = helper_parent ? parent_link->link.depth + 1 : 1;
  if (depth > max_depth) {
    return agent_refusal("agent_depth_exceeded", "An agent at this depth cannot start agents of its own.");
  }
  return depth;
}

// Compares the request with the agents the same conversation already started: first the name, then
// the number running, then the write scope. The name check has no state condition, so a finished
// agent still holds its name, while the limit counts links in state 'running'.
Result<void> check_siblings(sqlite::Database& db, std::string_view parent_session, const SpawnRequest& request) {
  KOVRA_TRY(const bool taken,
            detail::ask(db, "SELECT EXISTS(SELECT 1 FROM agent_links WHERE parent_session=?1 AND name=?2)",
                        parent_session, std::string_view(request.name)));
  if (taken) {
    return agent_refusal("agent_name_taken", "An agent named " + request.name + " exists in this conversation.");
  }
  KOVRA_TRY(auto count,
            detail::bound(db, "SELECT COUNT(*) FROM agent_links WHERE parent_session=?1 AND state='running'",
                          parent_session));
  // The step's row flag needs no check, since COUNT without GROUP BY answers one row even when
  // nothing matches.
  KOVRA_TRY_VOID(count.step());
  // The new child is not in the count yet, hence >=. With max_children 3, a request passes while 2
  // are running and is refused at 3.
  if (count.column_int64(0) >= static_cast<std::int64_t>(request.max_children)) {
    return agent_refusal("agent_limit_children", std::to_string(request.max_children) +
                                                     " agents are running; wait for a report before starting another.");
  }
  // A request without a write scope has nothing to compare with its siblings, so it ends here as
  // accepted.
  if (request.write_scope.empty()) return ok();
  return check_write_scope(db, parent_session, "", request.write_scope);
}

// The journal sequence of the newest entry of the run whose message holds the call.
Result<std::int64_t> call_sequence(sqlite::Database& db, std::string_view run_id, std::string_view call_id) {
  // json_each opens the message's parts so that the call is found by its kind and id wherever it
  // stands among them. If several entries of the run hold the same call id, the descending order
  // picks the latest.
  KOVRA_TRY(auto stmt,
            detail::bound(db,
                          "SELECT t.sequence FROM transcript t WHERE t.run_id=?1 AND EXISTS\n"
                          "  (SELECT 1 FROM json_each(t.payload,'$.parts') p\n"
                          "  WHERE json_extract(p.value,'$.kind')='call' AND json_extract(p.value,'$.id')=?2)\n"
                          "  ORDER BY t.sequence DESC LIMIT 1",
                          run_id, call_id));
  KOVRA_TRY(const bool row, stmt.step());
  // Without a transcript entry there is no sequence to fork at, so the spawn ends here, before its
  // link and run are made.
  if (!row) return Error::coded("agent_call_missing", kCallNotJournaled);
  return stmt.column_int64(0);
}

// Finds the point where the parent's conversation is cut: the invocation gives the call id, the
// call id gives the transcript sequence, and that sequence is the boundary handed to fork. The
// target is the session id of the child's own input, so the copy lands in the conversation its
// first run will use.
Result<void> fork_parent(sqlite::Database& db, std::string_view parent_session, const SpawnRequest& request) {
  // Matching on the run as well as the id keeps an invocation of another run from choosing the
  // boundary.
  KOVRA_TRY(auto stmt,
            detail::bound(db, "SELECT call_id FROM tool_invocations WHERE id=?1 AND run_id=?2",
                          std::string_view(request.parent_invocation), std::string_view(request.parent_run)));
  KOVRA_TRY(const bool row, stmt.step());
  // An invocation row may have no call id; it then points to no message and is refused like a
  // missing row.
  if (!row || stmt.column_is_null(0)) {
    return agent_refusal("agent_context_unsupported", "A fork starts from a call of its parent's run.");
  }
  const std::string call_id(stmt.column_text(0));
  KOVRA_TRY(const auto boundary, call_sequence(db, request.parent_run, call_id));
  return fork(db, ForkRequest{std::string(parent_session), boundary, request.input.session_id, false});
}

// Writes the child's link as 'running' with report_next at 0. Both are literals in the SQL, so the
// numbered parameters skip them: ?8 is created_at, not the state.
Result<void> insert_link(sqlite::Database& db, std::string_view parent_session, std::uint32_t depth,
                         const SpawnRequest& request) {
  const bool conversation = request.kind == AgentKind::conversation;
  const std::string scope = json::to_string(request.scope);
  // Left unset when the request names no write scope, so that "none" is not stored as the text of
  // an empty list.
  std::optional<std::string> write_scope;
  if (!request.write_scope.empty()) write_scope = write_scope_text(request.write_scope);
  KOVRA_TRY(auto stmt, db.prepare("INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,"
                                  "name,kind,depth,state,created_at,scope,report,report_next,write_scope,fork,agent)\n"
                                  "VALUES(?1,?2,?3,?4,?5,?6,?7,'running',?8,?9,?10,0,?11,?12,?13)"));
  // Values are bound by position and must keep the order of the column list. The report flag
  // becomes 1 only for a conversation that asked for it; a helper stores 0 even when
  // request.report is set.
  KOVRA_TRY_VOID(detail::bind_all(
      stmt, std::string_view(request.input.session_id), parent_session, std::string_view(request.parent_run),
            std::string_view(request.parent_invocation), std::string_view(request.name),
            std::string_view(conversation ? "conversation" : "helper"), static_cast<std::int64_t>(depth), now_ms(),
            std::string_view(scope), static_cast<std::int64_t>(conversation && request.report ? 1 : 0),
            write_scope, static_cast<std::int64_t>(request.fork ? 1 : 0), request.agent));
  return stmt.run();
}

}  // namespace

// Runs the checks first and writes afterwards, so a refused request leaves no link, copy or run.
// It opens no transaction here: taking back the earlier rows when a later step fails depends on
// the one the caller holds.
Result<SpawnOutcome> spawn(Store::Locked& store, EventFeed& feed, const SpawnRequest& request, const BeginRun& begin,
                           const LoadRun& load) {
  auto& db = store.connection();
  // Looked up before the checks, because a retry would otherwise fail on its own earlier success:
  // the child's name would be taken, or the parent might have ended since.
  KOVRA_TRY(auto earlier, find_link_of_invocation(db, request.parent_invocation));
  if (earlier) return existing_child(db, std::move(*earlier), load);
  KOVRA_TRY(const auto parent_session, running_parent(db, request.parent_run));
  KOVRA_TRY(const auto depth, child_depth(db, parent_session, request.max_depth));
  KOVRA_TRY_VOID(check_siblings(db, parent_session, request));
  // The child's requested scope is measured against the permissions of the parent's run, not those
  // of the conversation, and before the first write.
  KOVRA_TRY(const auto parent_grant, run_permissions(db, request.parent_run));
  KOVRA_TRY_VOID(grant_within(request.input.grant.scope, parent_grant));
  // Copied once the checks have passed and before begin, so the child's first run starts on a
  // conversation that already holds the parent's messages.
  if (request.fork) KOVRA_TRY_VOID(fork_parent(db, parent_session, request));
  // Linked before its first run begins: that run's start already tells what kind of agent it is.
  KOVRA_TRY_VOID(insert_link(db, parent_session, depth, request));
  KOVRA_TRY(auto run, begin(request.input, request.parent_run));
  // The id stored is that of the new child run, not request.parent_run.
  KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO agent_parent_runs VALUES(?1)", std::string_view(run.id)));
  // Read back from the table so that the event and the answer both carry the link as stored.
  KOVRA_TRY(auto link, find_link(db, request.input.session_id));
  if (!link) return Error::coded("agent_link_missing", kChildLinkMissing);
  // Filed under the parent's run, and built before the link is moved into the outcome below.
  KOVRA_TRY_VOID(emit_event(store, feed, request.parent_run, "agent.spawned", link_json(*link)));
  return SpawnOutcome{std::move(*link), std::move(run), true};
}

}  // namespace kovra::runtime::store::agent_links
