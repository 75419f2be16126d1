// run.cancel, run.stop_and_wait and agent.stop against the registry and a real state database.

#include "kovra/base/async/task.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::transport {
namespace {

using testing::MethodFixture;

json::Value run_id(const std::string& id) { return json::Object{{"run_id", id}}; }

TEST(RunStop, RepliesByTheRunsState) {
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> runs;  // id, status
    // Ids that also get a registry entry. A run listed only in runs exists in the database with
    // nothing driving it.
    std::vector<std::string> active;
    json::Value params;
    std::string outcome;
  };
  // The same ended run gets different answers depending on the registry: with another run active
  // the request is stale, with none active it has already finished. The two-active row shows that
  // a stop without an id never picks one of them.
  const std::vector<Case> cases = {
      {"cancel of a live run answers at once", "run.cancel", {{"r", "running"}}, {"r"}, run_id("r"),
       R"({"cancelling":true})"},
      {"cancel of a completed run", "run.cancel", {{"r", "completed"}}, {}, run_id("r"),
       R"({"stopped":true,"forced":false,"already_finished":true,"status":"completed"})"},
      {"cancel of a parked run ends it", "run.cancel", {{"r", "waiting_runtime"}}, {}, run_id("r"),
       R"({"stopped":true,"status":"cancelled"})"},
      {"cancel of an unknown run", "run.cancel", {}, {}, run_id("nope"), "run_inactive: run_inactive"},
      {"wait without a run and none active", "run.stop_and_wait", {}, {}, json::Object{},
       R"({"stopped":true,"already_finished":true})"},
      {"wait without a run and two active", "run.stop_and_wait", {{"a", "running"}, {"b", "running"}}, {"a", "b"},
       json::Object{}, "run_id_required: run_id_required"},
      // The host names a run that has ended while another is active: nothing is stopped.
      {"wait for a stale run", "run.stop_and_wait", {{"old", "completed"}, {"b", "running"}}, {"b"}, run_id("old"),
       R"({"revoked":false,"stale_request":true})"},
      {"wait for an ended run with none active", "run.stop_and_wait", {{"old", "failed"}}, {}, run_id("old"),
       R"({"stopped":true,"forced":false,"already_finished":true,"status":"failed"})"},
  };
  for (const auto& c : cases) {
    MethodFixture f;
    // Each run gets its own conversation, conv-a and conv-b for example, and the registry entry
    // below must name the same one.
    for (const auto& [id, status] : c.runs) f.add_run(id, status, "conv-" + id);
    for (const auto& id : c.active) f.activate(id, "conv-" + id);
    EXPECT_EQ(f.call(c.method, c.params), c.outcome) << c.name;
    // Only a live run that was named gets a recorded stop; a stale request stops nothing.
    const bool named_live = c.outcome == R"({"cancelling":true})";
    // The expected count follows from the outcome. Cancelling a live run records one stop, while
    // the parked run, which is ended on the spot, expects 0 like the refused and stale requests.
    EXPECT_EQ(f.rows("SELECT count(*) FROM run_stop_requests"), std::vector<std::string>{named_live ? "1" : "0"})
        << c.name;
  }
}

TEST(RunStop, ParkedRunIsSettledAndInterruptedOneNoLongerAsks) {
  MethodFixture f;
  f.add_run("parked", "waiting_runtime", "c1");
  f.add_run("broken", "interrupted", "c2");
  // Both numeric columns start at 1, so the 0 read at the end can only come from the cancel.
  f.exec("INSERT INTO run_recovery VALUES('broken',1,'runtime_interrupted',1)");
  // The parked run was never activated, so no driver will settle it; the cancel itself has to
  // write the final status and the run.finished event.
  ASSERT_EQ(f.call("run.cancel", run_id("parked")), R"({"stopped":true,"status":"cancelled"})");
  EXPECT_EQ(f.rows("SELECT status FROM runs WHERE id='parked'"), std::vector<std::string>{"cancelled"});
  EXPECT_EQ(f.rows("SELECT kind||' '||json_extract(payload,'$.reason') FROM runtime_events WHERE run_id='parked'"),
            std::vector<std::string>{"run.finished user_stop"});
  // An interrupted run counts as ended and keeps its status, yet the call is not without effect:
  // it clears the pending confirmation.
  EXPECT_EQ(f.call("run.cancel", run_id("broken")),
            R"({"stopped":true,"forced":false,"already_finished":true,"status":"interrupted"})");
  EXPECT_EQ(f.rows("SELECT needs_confirmation FROM run_recovery"), std::vector<std::string>{"0"});
}

TEST(RunStop, StopAndWaitAnswersOnlyOnceTheRunHasEnded) {
  MethodFixture f;
  f.add_run("r", "running");
  f.add_run("helper-run", "running", "h");
  // This link makes conversation h a child of run r, which is how a stop of r finds the helper's
  // run.
  f.exec("INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,name,kind,depth,state,"
         "created_at,scope) VALUES('h','c','r','inv','helper','helper',1,'running',0,'{}')");
  auto& run = f.activate("r");
  auto& helper = f.activate("helper-run", "h");
  // Copies of the tokens share their state with the originals, so the test can still wait on them
  // and fire them once the registry entry is erased.
  const auto cancellation = run.cancellation;
  const auto helper_cancellation = helper.cancellation;
  const auto finished = run.finished;

  // Spawned because the reply depends on a signal this same thread sends further down; waiting for
  // it here would never end.
  auto waiting =
      async::spawn(f.runtime.executor(), dispatch(f.services, f.subsystems, "run.stop_and_wait", run_id("r")));
  // The driver sees the stop, and the helper's run is stopped with it.
  f.runtime.block_on(cancellation.cancelled());
  // Checked as soon as r's own token fires, so the helper must be stopped no later than r.
  EXPECT_TRUE(helper_cancellation.is_cancelled());
  EXPECT_FALSE(waiting.finished());
  // The driver settles the run: out of the registry, then the finished signal.
  {
    // The entry goes before the signal, and the lock is released in between, so whoever wakes on
    // the signal finds r gone and the registry free.
    std::lock_guard held(f.services->run_control.active_runs.lock);
    f.services->run_control.active_runs.runs.erase("r");
  }
  // The finished token serves as a one-time signal: cancelling it means the run is over, not that
  // it should stop.
  finished.cancel();
  // Three layers can fail separately: the join, the task, and the method's own reply.
  auto joined = waiting.join_blocking();
  ASSERT_TRUE(joined && joined->ok());
  auto reply = std::move(*joined).value();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(json::to_string(*reply), R"({"revoked":true,"run_id":"r"})");
  // The helper was not named in the request but has a recorded stop of its own.
  EXPECT_EQ(f.rows("SELECT run_id FROM run_stop_requests ORDER BY run_id"),
            (std::vector<std::string>{"helper-run", "r"}));
}

TEST(AgentStop, StopsTheAgentAndItsHelpers) {
  struct Case {
    std::string name;
    std::string conversation;
    std::string outcome;
  };
  // Conversation c is the parent in two links but the child in none, so it is not an agent and
  // cannot be stopped this way.
  const std::vector<Case> cases = {
      {"an agent with a helper below", "agent", R"({"stopped":["agent-run","helper-run"]})"},
      {"an agent without active runs", "idle", R"({"stopped":[]})"},
      {"a conversation no agent link names", "c", "agent_not_found: No such agent."},
  };
  for (const auto& c : cases) {
    MethodFixture f;
    f.add_run("r", "running", "c");
    f.add_run("agent-run", "running", "agent");
    f.add_run("helper-run", "running", "helper");
    // The links form a chain, c to agent at depth 1 and agent to helper at depth 2, with idle as a
    // second child of c. Idle has no run, so its conversations row is inserted by hand.
    f.exec("INSERT INTO conversations VALUES('idle','t','x','x',NULL);"
           "INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,name,kind,depth,state,"
           "created_at,scope) VALUES"
           "('agent','c','r','i1','a','conversation',1,'running',0,'{}'),"
           "('helper','agent','agent-run','i2','h','helper',2,'running',0,'{}'),"
           "('idle','c','r','i3','b','conversation',1,'idle',0,'{}')");
    // All three runs are active in every case, so the empty list for idle shows that its sibling
    // agent is left alone.
    for (const auto& [id, conversation] : std::vector<std::pair<std::string, std::string>>{
             {"r", "c"}, {"agent-run", "agent"}, {"helper-run", "helper"}}) {
      f.activate(id, conversation);
    }
    EXPECT_EQ(f.call("agent.stop", json::Object{{"conversation_id", c.conversation}}), c.outcome) << c.name;
    // The conversation that started the agents keeps running.
    std::lock_guard held(f.services->run_control.active_runs.lock);
    // The at() call throws when the entry is missing, so r must still be registered as well as not
    // cancelled.
    EXPECT_FALSE(f.services->run_control.active_runs.runs.at("r").cancellation.is_cancelled()) << c.name;
  }
}

}  // namespace
}  // namespace kovra::runtime::transport
