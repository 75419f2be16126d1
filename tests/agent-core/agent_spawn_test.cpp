// agent_spawn: the order of its refusals, the child it asks the journal for, its answer, and the
// child's grant, which is never wider than its caller's.

#include "agent-core/agent_world.hpp"

namespace kovra::agent_core::agents {
namespace {

using agent_types::agents::AgentKind;
using agent_types::settings::ReasoningEffort;
using testing::AgentWorld;

// Sends agent_spawn calls through the fixture's call helper and judges them from two sides: the
// result the caller gets, and the request left in journal->spawned. The journal, host and
// parent_run of the base fixture are the shared state, so a test sets limits, models or other
// agents on them before it calls. spawn_args gives arguments that are accepted as they stand and
// can be bent key by key, and refusal_of folds a result into one text so that code and reason are
// compared together. The child runs in the background, so settle has to come before its runs are
// looked at.
class AgentSpawn : public AgentWorld {
 public:
  json::Object spawn_args(json::Object extra = {}) {
    json::Object args{{"name", "scout"}, {"task", "Look around."}};
    // An extra replaces the default under the same key. A null value still leaves its key present,
    // which the row with the null model relies on.
    for (auto& [key, value] : extra) args[key] = value;
    return args;
  }

  // The data of a rejected result as "code|reason".
  std::string refusal_of(const Result<ToolResult>& result) {
    if (!result) return "error:" + result.error().message;
    if (result->outcome != Outcome::rejected) return "not rejected: " + json::to_string(result->data);
    const auto& data = result->data.as_object();
    return std::string(data.at("code").as_string()) + "|" + std::string(data.at("reason").as_string());
  }
};

TEST_F(AgentSpawn, RefusalsComeInTheirOrder) {
  // The last character takes two bytes, so this task has 32001 bytes. It is accepted only while
  // the limit counts characters; 32001 plain letters are refused.
  const std::string multi_byte_task = std::string(31999, 'a') + "\xC3\xA9";  // 32000 characters
  struct Case {
    std::string label;
    json::Object extra;
    std::function<void(AgentSpawn&)> setup;
    std::string expected;  // "" when the spawn is accepted
  };
  // Rows that break two rules at once pin the order. With the limits reset and the effort "huge",
  // the answer is delegation_not_supported, so the effort is looked at later. An empty setup
  // leaves the fresh host and journal as they are.
  const std::vector<Case> cases = {
      {"bad name", {{"name", "-x"}}, {}, std::string("invalid_arguments|") + std::string(kInvalidNameText)},
      {"blank task", {{"task", " \n\u00a0"}}, {}, "invalid_arguments|task: 1 to 32,000 characters."},
      {"task too long", {{"task", std::string(32001, 'a')}}, {}, "invalid_arguments|task: 1 to 32,000 characters."},
      {"task of 32000 characters", {{"task", multi_byte_task}}, {}, ""},
      {"kind in another case", {{"kind", "Helper"}}, {}, "agent_kind_unsupported|kind: helper or conversation."},
      {"kind not a text", {{"kind", 3}}, {}, ""},
      {"fork for another agent",
       {{"context", "fork"}, {"agent", "writer"}},
       {},
       std::string("agent_context_unsupported|") + std::string(kForkForOtherAgentText)},
      {"another agent with a null model",
       {{"context", "fresh"}, {"agent", "writer"}, {"model", nullptr}},
       {},
       "invalid_arguments|Another agent runs with its own model and effort."},
      {"no limits before the effort",
       {{"effort", "huge"}},
       [](AgentSpawn& t) { t.host->limits.reset(); },
       "delegation_not_supported|This application does not let agents start agents."},
      {"no conversations of their own",
       {{"kind", "conversation"}},
       [](AgentSpawn& t) { t.host->limits->conversations = false; },
       std::string("agent_kind_unsupported|") + std::string(kNoConversationsText)},
      {"unknown effort", {{"effort", "huge"}}, {}, "agent_effort_unsupported|Unknown effort."},
      {"effort alone on an unlisted own model",
       {{"effort", "low"}},
       {},
       "agent_effort_unsupported|test-model does not offer the effort low."},
      {"own model unlisted without effort", {{"model", "test-model"}}, {}, ""},
      {"model not offered", {{"model", "other"}}, {}, "agent_model_unavailable|other is not available to an agent."},
      {"fork with model and effort",
       {{"context", "fork"}, {"model", "fast"}, {"effort", "low"}},
       [](AgentSpawn& t) { t.host->models = {{"fast", {ReasoningEffort::low}}}; },
       "agent_model_unavailable|This host cannot run fast for an agent."},
      {"runtime offers no other agents",
       {{"agent", "writer"}},
       {},
       std::string("agent_not_available|") + std::string(kAgentNotAvailableText)},
      {"scope wider than the caller's",
       {{"scope", json::Object{{"write", json::Array{"/etc"}}}}},
       {},
       "agent_scope_invalid|The scope is wider than the task's."},
      {"journal refusal passes through",
       {},
       [](AgentSpawn& t) { t.journal->spawn_refusal.emplace(testing::refusal("agent_name_taken", "taken")); },
       "agent_name_taken|taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // gtest runs SetUp once per test, not per row, so the loop repeats the cycle itself. Every row
    // calls under the same default invocation id; with the old journal, a row after an accepted
    // one could be answered with the earlier child instead of its own refusal.
    TearDown();
    journal = std::make_shared<fakes::FakeJournal>();
    host = std::make_shared<fakes::FakeHost>();
    SetUp();
    // Has to follow the replacement above, or the row would change a host or journal that is then
    // thrown away.
    if (c.setup) c.setup(*this);
    auto result = call(kSpawnName, spawn_args(c.extra));
    if (c.expected.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->outcome, Outcome::succeeded) << json::to_string(result->data);
    } else {
      EXPECT_EQ(refusal_of(result), c.expected);
    }
  }
}

TEST_F(AgentSpawn, StartsTheChildOnceAndAnswersItsState) {
  // The caller's own model must be listed here because the arguments name an effort: an effort on
  // an unlisted model is refused, even when the model is the caller's own.
  host->models = {{"test-model", {ReasoningEffort::low, ReasoningEffort::high}}};
  auto args = spawn_args({{"kind", "conversation"}, {"report", true}, {"effort", "high"},
                          {"scope", json::Object{{"write", json::Array{"/work/notes"}}}}});
  auto first = call(kSpawnName, args);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(json::to_string(first->data),
            R"({"name":"scout","kind":"conversation","status":"running","model":"test-model","effort":"high",)"
            R"("note":"The agent works in the background. Its report arrives as a message when it ends."})");

  ASSERT_EQ(journal->spawned.size(), 1u);
  const auto& request = journal->spawned[0];
  EXPECT_EQ(request.parent_run, "parent-run");
  EXPECT_EQ(request.parent_invocation, "inv-1");
  EXPECT_TRUE(request.report);
  // The narrowed scope must show up twice, in the stored write scope and in the grant of the
  // child's first run further down.
  EXPECT_EQ(request.write_scope, std::vector<std::string>{"/work/notes"});
  EXPECT_EQ(request.max_depth, 1u);
  EXPECT_EQ(request.max_children, 4u);
  // The child's session follows from the invocation id, and its first request id is that session
  // plus ":1". This is what lets a repeated call find the same child.
  EXPECT_EQ(request.input.session_id, child_session("inv-1"));
  EXPECT_EQ(request.input.request_id, child_session("inv-1") + ":1");
  EXPECT_EQ(request.input.prompt, agent_types::agents::from_parent("scout", "Look around."));
  EXPECT_EQ(request.input.system, "You help.");
  EXPECT_EQ(request.input.facts, "facts");
  EXPECT_EQ(testing::places(request.input.grant), std::vector<std::string>{"/work/notes"});

  // The same invocation again answers the same child without creating anything.
  auto again = call(kSpawnName, args);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::to_string(again->data), json::to_string(first->data));
  EXPECT_EQ(journal->spawned.size(), 1u);
  // One driver ran the child's first run.
  settle();
  // A second driver started by the repeated call would show up here as a further entry.
  EXPECT_EQ(executed, std::vector<std::string>{journal->latest_runs.at(child_session("inv-1")).id});
}

// Another agent of the application may hold a wider grant than the caller; its child works under
// the caller's grant narrowed by it, never under the other agent's grant as it is.
TEST_F(AgentSpawn, AnotherAgentsGrantNeverWidensTheCallers) {
  ports::ApplicationAgent writer;
  writer.system = "You write.";
  writer.settings = parent_run.input.settings;
  writer.grant = testing::grant_writing({"/"});
  host->application_agents["writer"] = writer;
  // A grant for "/" is not cut down to the caller's "/work": the spawn is refused before the
  // journal is asked for a child.
  EXPECT_EQ(refusal_of(call(kSpawnName, spawn_args({{"agent", "writer"}}))),
            "agent_scope_invalid|The scope is wider than the task's.");
  EXPECT_TRUE(journal->spawned.empty());

  host->application_agents["writer"].grant = testing::grant_writing({"/work/docs"});
  auto started = call(kSpawnName, spawn_args({{"agent", "writer"}}), "inv-2");
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_EQ(journal->spawned.size(), 1u);
  EXPECT_EQ(journal->spawned[0].input.system, "You write.");
  EXPECT_EQ(journal->spawned[0].write_scope, std::vector<std::string>{"/work/docs"});

  // The places equal the caller's, so only the principal can be the cause. The call needs a new
  // id, since "inv-2" already has a child that would be answered.
  host->application_agents["writer"].grant = testing::grant_writing({"/work"}, "someone-else");
  EXPECT_EQ(refusal_of(call(kSpawnName, spawn_args({{"agent", "writer"}}), "inv-3")),
            std::string("agent_grant_invalid|") + std::string(kSamePrincipalText));
}

}  // namespace
}  // namespace kovra::agent_core::agents
