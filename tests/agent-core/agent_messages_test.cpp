// agent_message, agent_stop and agent_notify, and how agent tool calls of uncertain outcome are
// settled after a restart.

#include "agent-core/agent_world.hpp"

namespace kovra::agent_core::agents {
namespace {

using agent_types::agents::AgentKind;
using testing::AgentWorld;

// Drives the message, stop, notify and spawn tools through the shared agent world, whose fake
// journal and host take scripted answers and record what reached them. A test registers children,
// sets the journal's answer where it matters, calls a tool, then checks both the JSON given to the
// model and the recorded requests. Refusals come back as successful calls with a rejected outcome
// and a code. The last test calls `reconcile` in place of `execute`, to show that settling an old
// call starts nothing new.
ports::ChildAgent listed(std::string name, AgentKind kind, std::string invocation = {}) {
  ports::ChildAgent child;
  child.link.child_session = "child-" + name;
  child.link.parent_session = "session-1";
  child.link.parent_invocation = std::move(invocation);
  child.link.name = std::move(name);
  child.link.kind = kind;
  child.model = "test-model";
  return child;
}

class AgentMessages : public AgentWorld {
 public:
  // A child is kept in two places, the link map by session id and the ordered child list, and a
  // test needs both filled. The link is copied first because the second statement moves the child
  // away.
  void add_child(ports::ChildAgent child) {
    journal->links[child.link.child_session] = child.link;
    journal->children.push_back(std::move(child));
  }

  std::string data(const Result<ToolResult>& result) {
    // Turns a failed call into text, so a comparison fails with the message in view instead of
    // dereferencing an empty result.
    if (!result) return "error:" + result.error().message;
    return json::to_string(result->data);
  }
};

TEST_F(AgentMessages, MessageRefusals) {
  add_child(listed("scout", AgentKind::helper));
  add_child(listed("pal", AgentKind::conversation));
  struct Case {
    std::string label;
    json::Object args;
    std::function<void(AgentMessages&)> setup;
    std::string code;
  };
  // The cases run in order on one fixture, and what a setup changes stays for the next. The first
  // shows that arguments are checked before the name is looked up: both are bad, and the code is
  // `invalid_arguments`.
  const std::vector<Case> cases = {
      {"blank text to an unknown name", {{"to", "nobody"}, {"text", "  "}}, {}, "invalid_arguments"},
      {"unknown mode", {{"to", "scout"}, {"text", "hi"}, {"mode", "shout"}}, {}, "invalid_arguments"},
      {"unknown agent", {{"to", "nobody"}, {"text", "hi"}}, {}, "agent_not_found"},
      {"report to a helper", {{"to", "scout"}, {"text", "hi"}, {"report", false}}, {}, "invalid_arguments"},
      {"no limits", {{"to", "scout"}, {"text", "hi"}}, [](AgentMessages& t) { t.host->limits.reset(); },
       "delegation_not_supported"},
      {"journal refusal",
       {{"to", "scout"}, {"text", "hi"}},
       [](AgentMessages& t) {
         // Puts back the limits that the previous case removed; without them this one would stop
         // at `delegation_not_supported` and not reach the journal.
         t.host->limits = ports::AgentLimits{1, 4, true, false};
         t.journal->message_answer = Result<ports::MessageDelivery>(testing::refusal("agent_limit_children", "4"));
       },
       "agent_limit_children"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Most cases have no setup, and calling an empty `std::function` throws.
    if (c.setup) c.setup(*this);
    auto result = call(kMessageName, c.args);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->outcome, Outcome::rejected);
    EXPECT_EQ(result->data.at("code").as_string(), c.code);
  }
  EXPECT_TRUE(journal->messages.size() <= 1u);  // only the journal's own refusal reached it
}

TEST_F(AgentMessages, ConversationGetsWrappedWordsAndItsReportFlagFirst) {
  add_child(listed("pal", AgentKind::conversation));
  add_child(listed("scout", AgentKind::helper));
  // The `true` is what the tool reports as `current_run`.
  journal->message_answer = Result<ports::MessageDelivery>(ports::MessageDelivery{true, std::nullopt});
  auto to_pal = call(kMessageName, json::Object{{"to", "pal"}, {"text", "Look again."}, {"report", true}});
  EXPECT_EQ(data(to_pal), std::string(R"({"to":"pal","delivery":"current_run","report":true,"note":")") +
                              std::string(kMessageNote) + "\"}");
  // One entry after the call to `pal`: the flag was stored for that child's session.
  EXPECT_EQ(journal->report_settings, std::vector<std::string>{"child-pal:true:-"});
  auto to_scout = call(kMessageName, json::Object{{"to", "scout"}, {"text", "Look again."}}, "inv-2");
  // No report flag applies to a helper, so the key is present with null.
  EXPECT_EQ(data(to_scout).find(R"("report":null)") != std::string::npos, true) << data(to_scout);
  ASSERT_EQ(journal->messages.size(), 2u);
  // A conversation gets the text wrapped by `from_parent`, while the helper below gets the bare
  // words.
  EXPECT_EQ(journal->messages[0].text, agent_types::agents::from_parent("pal", "Look again."));
  EXPECT_EQ(journal->messages[0].invocation, "inv-1");
  // The limit travels with the message, so the journal can enforce it when delivery would start a
  // child.
  EXPECT_EQ(journal->messages[0].max_children, 4u);
  EXPECT_EQ(journal->messages[1].text, "Look again.");
  // The mode used when the arguments name none.
  EXPECT_EQ(journal->messages[1].mode, ports::InboxMode::follow_up);
}

TEST_F(AgentMessages, StopListsOnlyAgentsThatWereRunning) {
  // With no children, `*` succeeds with an empty list; an unknown name, tried further down, is
  // refused instead.
  EXPECT_EQ(data(call(kStopName, json::Object{{"to", "*"}})),
            R"({"stopped":[],"note":"A stopped agent sends no report."})");
  add_child(listed("scout", AgentKind::helper));
  add_child(listed("pal", AgentKind::conversation));
  add_child(listed("idle", AgentKind::helper));
  // The runs the journal gives up for each child on a stop. `idle` gets none, which keeps it out
  // of the `stopped` list.
  journal->released["child-scout"] = {"run-s"};
  journal->released["child-pal"] = {"run-p"};
  // scout's run is driven in this process: the registry cancels it and names it for a stop request.
  auto registry = agent->registry();
  // The order matters: `drive` creates the record that `next_run` needs, and `started` then ties
  // the run id to the handles.
  ASSERT_TRUE(registry->drive("session-1", "child-scout", false));
  auto handles = registry->next_run("child-scout");
  registry->started("child-scout", "run-s");

  auto missing = call(kStopName, json::Object{{"to", "nobody"}});
  EXPECT_EQ(missing->data.at("code").as_string(), "agent_not_found");
  EXPECT_EQ(data(call(kStopName, json::Object{{"to", "*"}})),
            R"({"stopped":["scout","pal"],"note":"A stopped agent sends no report."})");
  EXPECT_TRUE(handles.token.is_cancelled());
  EXPECT_TRUE(handles.stop_requested->load());
  EXPECT_EQ(journal->stops.count("run-s"), 1u);
  // Not listed as stopped, since it had no run, but its link is still moved to cancelled.
  EXPECT_EQ(journal->links["child-idle"].state, ports::AgentState::cancelled);
  // Ends the driver record opened by `drive` above.
  registry->idle("child-scout");
}

TEST_F(AgentMessages, NotifySaysWhereTheNoticeWent) {
  auto blank = call(kNotifyName, json::Object{{"text", ""}});
  EXPECT_EQ(blank->data.at("code").as_string(), "invalid_arguments");

  EXPECT_EQ(data(call(kNotifyName, json::Object{{"text", "Done."}})), R"({"delivery":"current_run"})");
  // Makes the caller itself a child of `session-0`, so its notice has a parent to go to. Without
  // this link, the call above answered `current_run`.
  ports::AgentLink own;
  own.child_session = "session-1";
  own.parent_session = "session-0";
  own.report = true;
  journal->links["session-1"] = own;
  journal->notice_answer = ports::NoticeDelivery{"session-0"};
  EXPECT_EQ(data(call(kNotifyName, json::Object{{"text", "Done."}}, "inv-2")),
            std::string(R"({"delivery":"next_run","run_end":")") + std::string(kRunEndText) + "\"}");
  // The answer named `session-0`, so the host is asked to start a run there to pick the notice up.
  EXPECT_EQ(host_log(), std::vector<std::string>{"start_run:session-0"});
  // Two, not three: the blank text was refused before it reached the journal.
  ASSERT_EQ(journal->notices.size(), 2u);
  EXPECT_EQ(journal->notices[1], (NoticeRequest{"inv-2", "parent-run", "Done."}));

  journal->notice_answer = testing::refusal("agent_parent_gone", "gone");
  EXPECT_EQ(call(kNotifyName, json::Object{{"text", "Done."}}, "inv-3")->data.at("code").as_string(),
            "agent_parent_gone");
}

TEST_F(AgentMessages, ReconcileSettlesWithoutRepeatingWork) {
  auto reconcile = [&](std::string_view tool, std::string id) {
    auto object = std::make_shared<AgentTools>(caller(), std::string(tool));
    return fakes::run(runtime, object->reconcile(fakes::invocation(object->definition(), json::Object{}, id)));
  };
  // Whether the stop took effect can't be told afterwards, so the outcome stays uncertain and the
  // stop is not sent again.
  auto stop = reconcile(kStopName, "inv-1");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->outcome, Outcome::uncertain);
  EXPECT_EQ(json::to_string(stop->data), std::string(R"({"reason":")") + std::string(kStopUncertainText) + "\"}");

  auto none = reconcile(kSpawnName, "inv-9");
  EXPECT_EQ(none->data.at("code").as_string(), "agent_not_started");
  // A spawn is settled by looking for a child whose parent invocation matches: `inv-9` had none
  // and was reported as not started, while `inv-5` finds `scout`.
  add_child(listed("scout", AgentKind::helper, "inv-5"));
  auto found = reconcile(kSpawnName, "inv-5");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->data.at("name").as_string(), "scout");
  // Neither reconcile spawned anything, so a restart can't leave a second child for the same call.
  EXPECT_TRUE(journal->spawned.empty());
}

}  // namespace
}  // namespace kovra::agent_core::agents
