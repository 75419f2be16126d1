// Stopping agents over the real schema: a stopped parent run and the engine's stop of one agent go
// down the same helper links and leave each stopped helper the same way (its live runs asked to
// stop, its waiting messages dropped but kept, its link cancelled only once no run of it is live),
// and a walk through links that form a cycle still ends.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/store/helper_release.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using store::testing::open_state;
using store::testing::rows_of;
using store::testing::TempDir;
using Rows = std::vector<std::string>;

struct Tree {
  TempDir dir;
  Store handle = open_state(dir.path() / "state.sqlite");
  Store::Locked store = lock_for_test(handle);
  EventFeed feed{[](std::span<json::Object>) {}};

  void exec(const std::string& sql) {
    auto done = store.connection().exec(sql);
    if (!done) ADD_FAILURE() << done.error().message << " in " << sql;
  }

  // A conversation with one run of `status`.
  void conversation(const std::string& id, const std::string& status) {
    exec("INSERT INTO conversations VALUES('" + id + "','t','x','x',NULL);"
         "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,created_at) "
         "VALUES('run-" + id + "','" + id + "','q-" + id + "','f','" + status + "','p','m','x');");
  }

  void link(const std::string& parent, const std::string& child, const std::string& kind, const std::string& state) {
    exec("INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,name,kind,depth,state,"
         "created_at,scope) VALUES('" + child + "','" + parent + "','run-" + parent + "','inv-" + child + "','n-" +
         child + "','" + kind + "',1,'" + state + "',0,'{}')");
  }

  void message(const std::string& child) {
    exec("INSERT INTO agent_inbox VALUES('m-" + child + "','" + child + "','go on','follow_up','pending',NULL)");
  }

  // The conversation c, whose run is live, started:
  //   h1, a helper with a live run and a waiting message, which started h2, a helper whose run
  //       ended and to which a message waits (so its link is running);
  //   h3, a helper whose run completed (link idle);
  //   a1, an agent of its own conversation with a live run and a waiting message.
  Tree() {
    conversation("c", "running");
    conversation("h1", "running");
    conversation("h2", "completed");
    conversation("h3", "completed");
    conversation("a1", "running");
    link("c", "h1", "helper", "running");
    link("h1", "h2", "helper", "running");
    link("c", "h3", "helper", "idle");
    link("c", "a1", "conversation", "running");
    for (const auto* child : {"h1", "h2", "a1"}) message(child);
  }

  Rows rows(std::string_view sql) { return rows_of(store.connection(), sql); }
};

TEST(HelperRelease, AStoppedRunAndAStoppedAgentTreatTheHelpersBelowAlike) {
  struct Case {
    std::string name;
    std::function<Result<Rows>(Tree&)> stop;
    Rows answer;    // the stopped agent's own live runs; empty for a release
    Rows stopped;   // runs with a stop request
    Rows inbox;     // message:state
    Rows links;     // child:state
    Rows events;    // kind:child of the published events
  };
  const auto release = [](Tree& t) -> Result<Rows> {
    KOVRA_TRY_VOID(release_helpers(t.store, t.feed, "c"));
    return Rows{};
  };
  const std::vector<Case> cases = {
      {"a stopped parent run releases its helpers, not its other agents", release, {}, {"run-h1"},
       {"m-a1:pending", "m-h1:dropped", "m-h2:dropped"}, {"a1:running", "h1:running", "h2:cancelled", "h3:idle"},
       {"agent.state:h2"}},
      {"the engine's stop of one helper reaches the helpers below it",
       [](Tree& t) { return stop_agent(t.store, t.feed, "h1"); }, {"run-h1"}, {"run-h1"},
       {"m-a1:pending", "m-h1:dropped", "m-h2:dropped"}, {"a1:running", "h1:running", "h2:cancelled", "h3:idle"},
       {"agent.state:h2"}},
      {"the stop of an agent of its own conversation", [](Tree& t) { return stop_agent(t.store, t.feed, "a1"); },
       {"run-a1"}, {"run-a1"}, {"m-a1:dropped", "m-h1:pending", "m-h2:pending"},
       {"a1:running", "h1:running", "h2:running", "h3:idle"}, {}},
      // The links lead back to the conversation: the walk ends, and the conversation is not stopped.
      {"a cycle back to the conversation",
       [&release](Tree& t) {
         t.link("h2", "c", "helper", "running");
         return release(t);
       },
       {}, {"run-h1"}, {"m-a1:pending", "m-h1:dropped", "m-h2:dropped"},
       {"a1:running", "c:running", "h1:running", "h2:cancelled", "h3:idle"}, {"agent.state:h2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    auto answer = c.stop(t);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(t.rows("SELECT run_id FROM run_stop_requests ORDER BY run_id"), c.stopped);
    EXPECT_EQ(t.rows("SELECT id||':'||state FROM agent_inbox ORDER BY id"), c.inbox);
    EXPECT_EQ(t.rows("SELECT child_session||':'||state FROM agent_links ORDER BY child_session"), c.links);
    EXPECT_EQ(t.rows("SELECT kind||':'||json_extract(payload,'$.child_session') FROM runtime_events ORDER BY sequence"),
              c.events);
  }
}

}  // namespace
}  // namespace kovra::runtime::store
