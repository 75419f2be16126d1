// Child agents read back through the journal: links by child and by the call that made them, the
// agents a conversation started with their model and newest report, and the reports that wait.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;
using Rows = std::vector<std::string>;
using agent_types::agents::AgentReport;

struct LinkFixture : JournalFixture {
  store::StartedRun parent = start("req-parent");
  store::StartedRun helper = start("req-helper");

  void exec(const std::string& sql) {
    auto guard = lock_for_test(*db->store);
    if (!guard.connection().exec(sql)) throw std::runtime_error(sql);
  }
  void link(const store::StartedRun& child, std::string_view name, std::string_view state) {
    exec("INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,name,kind,depth,state,"
         "created_at,scope,write_scope) VALUES('" + child.conversation_id + "','" + parent.conversation_id + "','" +
         parent.run_id + "','inv-" + std::string(name) + "','" + std::string(name) + "','helper',1,'" +
         std::string(state) + "',1,'{\"files\":[\"docs\"]}','[\"docs/\"]')");
  }
  void report(std::string_view id, const store::StartedRun& child, std::string_view status, std::string_view delivery) {
    AgentReport r;
    r.id = id;
    r.parent_session = parent.conversation_id;
    r.child_session = child.conversation_id;
    r.child_run = child.run_id;
    r.name = "scout";
    r.status = status;
    r.text = "found it";
    exec("INSERT INTO agent_reports(id,parent_session,child_run,payload,delivery) VALUES('" + std::string(id) + "','" +
         parent.conversation_id + "','" + child.run_id + "','" + r.to_json() + "','" + std::string(delivery) + "')");
  }
};

TEST(JournalAgentLinks, LinksAndChildrenReadBackAsWritten) {
  LinkFixture fx;
  fx.link(fx.helper, "scout", "interrupted");
  fx.exec(
      "UPDATE run_configurations SET payload=json_set(payload,'$.settings.reasoning_effort','high') WHERE run_id='" +
      fx.helper.run_id + "'");
  fx.report("rep-1", fx.helper, "interrupted", "pending");

  auto by_child = fx.run(fx.journal->link_of_child(fx.helper.conversation_id));
  ASSERT_TRUE(by_child && *by_child) << (by_child ? "" : by_child.error().message);
  EXPECT_EQ((*by_child)->name, "scout");
  EXPECT_EQ((*by_child)->state, ports::AgentState::interrupted);
  EXPECT_EQ((*by_child)->write_scope, (std::vector<std::string>{"docs/"}));
  EXPECT_EQ(json::to_string((*by_child)->scope), R"({"files":["docs"]})");
  auto by_call = fx.run(fx.journal->link_of_invocation("inv-scout"));
  ASSERT_TRUE(by_call && *by_call);
  EXPECT_EQ(**by_call, **by_child);
  EXPECT_FALSE(*fx.run(fx.journal->link_of_child(fx.parent.conversation_id)));

  auto children = fx.run(fx.journal->child_links(fx.parent.conversation_id));
  ASSERT_TRUE(children) << children.error().message;
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ((*children)[0].model, "m1");
  EXPECT_EQ((*children)[0].effort, agent_types::settings::ReasoningEffort::high);
  EXPECT_EQ((*children)[0].last_report, (ports::LastReport{"interrupted", std::nullopt}));

  auto pending = fx.run(fx.journal->pending_reports(fx.parent.conversation_id));
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].text, "found it");
  EXPECT_EQ(*fx.run(fx.journal->parent_awaiting(fx.helper.run_id)), fx.parent.conversation_id);

  // A helper waits to be resumed only while its latest run is interrupted with a pending report.
  EXPECT_TRUE(fx.run(fx.journal->children_with_reports())->empty());
  fx.exec("UPDATE runs SET status='interrupted' WHERE id='" + fx.helper.run_id + "'");
  EXPECT_EQ(*fx.run(fx.journal->children_with_reports()), Rows{fx.helper.conversation_id});

  // A link in a state this version does not know is refused, not guessed.
  fx.exec("UPDATE agent_links SET state='dormant'");
  auto unknown = fx.run(fx.journal->link_of_child(fx.helper.conversation_id));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown agent state");
}

TEST(JournalAgentLinks, ParentRunsAndPendingGrantsAreTheLatestRunsOwn) {
  LinkFixture fx;
  EXPECT_FALSE(*fx.run(fx.journal->is_parent_run(fx.parent.run_id)));
  fx.exec("INSERT INTO agent_parent_runs VALUES('" + fx.parent.run_id + "')");
  EXPECT_TRUE(*fx.run(fx.journal->is_parent_run(fx.parent.run_id)));

  EXPECT_FALSE(*fx.run(fx.journal->pending_grant(fx.parent.conversation_id)));
  const std::string run = fx.parent.run_id;
  fx.exec("INSERT INTO queued_inputs VALUES('g1','" + run +
          R"(','grant','{"revision":2,"principal":"desktop","scope":{}}','pending','t'),)"
          "('g2','" +
          run +
          R"(','grant','{"revision":3,"principal":"desktop","scope":{"mode":"full_access"}}','pending','t'),)"
          "('g3','" +
          run + R"(','grant','{"revision":4,"principal":"desktop","scope":{}}','consumed','t'))");
  auto grant = fx.run(fx.journal->pending_grant(fx.parent.conversation_id));
  ASSERT_TRUE(grant && *grant) << (grant ? "" : grant.error().message);
  EXPECT_EQ((*grant)->revision, 3u);
  EXPECT_EQ(json::to_string((*grant)->scope), R"({"mode":"full_access"})");
}

TEST(JournalAgentLinks, StoppingAnAgentStopsItAndTheHelpersBelowItAndDropsWaitingMessages) {
  LinkFixture fx;
  const auto grandchild = fx.start("req-grandchild");
  const auto conversation = fx.start("req-conversation");
  fx.link(fx.helper, "scout", "running");
  fx.link(conversation, "peer", "running");
  fx.exec("UPDATE agent_links SET kind='conversation' WHERE name='peer'");
  fx.exec("INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,name,kind,depth,state,"
          "created_at,scope) VALUES('" + grandchild.conversation_id + "','" + fx.helper.conversation_id + "','" +
          fx.helper.run_id + "','inv-deep','deep','helper',2,'running',2,'null')");
  fx.exec("INSERT INTO agent_inbox VALUES('m1','" + grandchild.conversation_id +
          "','go on','follow_up','pending',NULL),"
          "('m2','" +
          conversation.conversation_id + "','hi','follow_up','pending',NULL)");

  // The engine stops the helper "scout": the answer is that agent's own live runs.
  auto released = fx.run(fx.journal->release_helpers(fx.helper.conversation_id));
  ASSERT_TRUE(released) << released.error().message;
  EXPECT_EQ(*released, Rows{fx.helper.run_id});
  EXPECT_EQ(fx.rows("SELECT id||':'||state FROM agent_inbox ORDER BY id"), (Rows{"m1:dropped", "m2:pending"}));
  EXPECT_TRUE(*fx.run(fx.journal->stop_requested(grandchild.run_id)));
  EXPECT_TRUE(*fx.run(fx.journal->stop_requested(fx.helper.run_id)));
  EXPECT_FALSE(*fx.run(fx.journal->stop_requested(conversation.run_id)));
  EXPECT_FALSE(*fx.run(fx.journal->stop_requested(fx.parent.run_id)));

  // A conversation that is no agent is refused.
  auto parent = fx.run(fx.journal->release_helpers(fx.parent.conversation_id));
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().code, "agent_not_found");
}

TEST(JournalAgentLinks, StoppingARunStopsItsHelpers) {
  LinkFixture fx;
  fx.link(fx.helper, "scout", "running");
  ASSERT_TRUE(fx.run(fx.journal->request_stop(fx.parent.run_id)));
  EXPECT_TRUE(*fx.run(fx.journal->stop_requested(fx.helper.run_id)));
  // An unknown run is refused and records nothing.
  EXPECT_FALSE(fx.run(fx.journal->request_stop("no-such-run")));
  EXPECT_EQ(fx.rows("SELECT count(*) FROM run_stop_requests"), Rows{"2"});
}

}  // namespace
}  // namespace kovra::runtime::journal
