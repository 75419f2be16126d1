// Building an agent: the checks every tool passes, the engine's own tools, the tables shared per
// journal, and the stop watcher.

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "kovra/agent_core/engine.hpp"

namespace kovra::agent_core {
namespace {

using agent_types::Effect;
using engine::Agent;

// Builds agents over fake ports and checks what Agent::create refuses, which tools it lists, what
// agents over one journal share, and how the stop watcher follows a run. Ports holds one journal,
// model and policy, and each build on the same object uses that same journal, which decides
// whether two agents share their registry and locks. The watcher tests run on a manual clock: a
// test waits until the watcher sleeps, moves the clock to release the next check, and joins the
// task before it reads the run's flags.
std::shared_ptr<ports::Tool> tool(agent_types::ToolDefinition d) {
  return std::make_shared<fakes::FakeTool>(std::move(d));
}

// Starts from the fake's default definition and applies the change last, so a row differs from it
// only in the fields it sets.
agent_types::ToolDefinition with(std::string id, const std::function<void(agent_types::ToolDefinition&)>& change) {
  auto d = fakes::definition(std::move(id));
  change(d);
  return d;
}

// The four ids matter to the tests: a caller's tool with one of them is a duplicate, and they turn
// up in the sorted tool list. The factories ignore the journal they are given.
engine::BuiltinTools builtins() {
  engine::BuiltinTools b;
  b.history = [](const std::shared_ptr<ports::JournalStore>&) {
    return std::vector<std::shared_ptr<ports::Tool>>{
        tool(fakes::definition("conversation_search", Effect::read, {"current_conversation"}, 30000)),
        tool(fakes::definition("conversation_read", Effect::read, {"current_conversation"}, 30000))};
  };
  b.skills = [](const std::shared_ptr<ports::JournalStore>&, const std::shared_ptr<engine::SkillAdmissions>&) {
    return std::vector<std::shared_ptr<ports::Tool>>{tool(fakes::definition("skill_list", Effect::read, {"skills"})),
                                                     tool(fakes::definition("skill_load", Effect::write, {"skills"}))};
  };
  return b;
}

struct Ports {
  std::shared_ptr<fakes::FakeJournal> journal = std::make_shared<fakes::FakeJournal>();
  std::shared_ptr<fakes::FakeModel> model = std::make_shared<fakes::FakeModel>();
  std::shared_ptr<fakes::FakePolicy> policy = std::make_shared<fakes::FakePolicy>();

  Result<Agent> build(std::vector<std::shared_ptr<ports::Tool>> tools, const engine::BuiltinTools& b = builtins()) {
    return Agent::create(journal, model, policy, std::move(tools), b);
  }
};

TEST(AgentConstruction, RefusesBadToolsWithTheFirstFailingCheck) {
  struct Case {
    const char* what;
    std::vector<agent_types::ToolDefinition> tools;
    std::string message;  // empty: accepted
  };
  const std::string id128(128, 'x');
  // Rows with two defects pin the order of the checks: runtime name before deadline, identity
  // before deadline, deadline before independence, independence before schema. The last row shows
  // that the checks go tool by tool: "late" is reported for its deadline although "tool_search",
  // further down the list, would fail an earlier check.
  const std::vector<Case> cases = {
      {"runtime tool search",
       {fakes::definition("tool_search")},
       "tool_search is a runtime tool and cannot be registered"},
      {"runtime agent spawn",
       {fakes::definition("agent_spawn")},
       "agent_spawn is a runtime tool and cannot be registered"},
      {"runtime name checked before the deadline",
       {with("agent_notify", [](auto& d) { d.timeout_ms = 0; })},
       "agent_notify is a runtime tool and cannot be registered"},
      {"id of 128 bytes", {fakes::definition(id128)}, ""},
      {"id of 129 bytes", {fakes::definition(id128 + "x")}, "Invalid tool identity"},
      {"empty id", {fakes::definition("")}, "Invalid tool identity"},
      {"version 0", {with("v0", [](auto& d) { d.version = 0; })}, "Invalid tool identity"},
      {"identity checked before the deadline",
       {with("v0",
             [](auto& d) {
               d.version = 0;
               d.timeout_ms = 0;
             })},
       "Invalid tool identity"},
      {"deadline of one hour", {with("hour", [](auto& d) { d.timeout_ms = 3600000; })}, ""},
      {"deadline over one hour", {with("long", [](auto& d) { d.timeout_ms = 3600001; })}, "Invalid tool deadline"},
      {"deadline 0", {with("zero", [](auto& d) { d.timeout_ms = 0; })}, "Invalid tool deadline"},
      {"deadline checked before independence",
       {with("both",
             [](auto& d) {
               d.timeout_ms = 0;
               d.independent_read = true;
             })},
       "Invalid tool deadline"},
      {"independent unknown effect",
       {with("indep",
             [](auto& d) {
               // An unknown effect counts as not being a read, so independence is refused.
               d.independent_read = true;
               d.effect = Effect::unknown;
             })},
       "Only trusted reads may run independently"},
      {"independent read",
       {with("indep",
             [](auto& d) {
               d.independent_read = true;
               d.effect = Effect::read;
             })},
       ""},
      {"independence checked before the schema",
       {with("both",
             [](auto& d) {
               // The effect is left at the fake's default, which is not a read. That alone makes
               // the independence refusable, ahead of the schema, which is a bare number.
               d.independent_read = true;
               d.schema = json::Value(12);
             })},
       "Only trusted reads may run independently"},
      {"duplicate of a caller tool", {fakes::definition("same"), fakes::definition("same")}, "Duplicate tool identity"},
      {"caller tool named like a history tool", {fakes::definition("conversation_read")}, "Duplicate tool identity"},
      {"caller tool named like a skill tool", {fakes::definition("skill_load")}, "Duplicate tool identity"},
      {"the first bad tool of the list is reported",
       {fakes::definition("ok"), with("late", [](auto& d) { d.timeout_ms = 0; }), fakes::definition("tool_search")},
       "Invalid tool deadline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh ports for each row, so no row builds over a journal that an earlier agent has used.
    Ports ports;
    std::vector<std::shared_ptr<ports::Tool>> tools;
    for (const auto& d : c.tools) tools.push_back(tool(d));
    auto agent = ports.build(tools);
    if (c.message.empty()) {
      EXPECT_TRUE(agent) << agent.error().message;
    } else {
      ASSERT_FALSE(agent);
      EXPECT_EQ(agent.error().message, c.message);
    }
  }
}

TEST(AgentConstruction, RefusesASchemaTheValidatorCannotCompile) {
  Ports ports;
  // The open group is no valid regular expression, so the schema is well-formed JSON that still
  // cannot be compiled. The refusal comes when the agent is built, not at the tool's first call.
  auto agent = ports.build({tool(with("bad_schema", [](auto& d) { d.schema = json::Object{{"pattern", "("}}; }))});
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().code, "invalid_schema");
}

TEST(AgentConstruction, ListsToolsInByteOrderOfTheirIds) {
  Ports ports;
  auto agent = ports.build({tool(fakes::definition("zeta")), tool(fakes::definition("Alpha")),
                            tool(fakes::definition("beta")), tool(fakes::definition("\xc3\xa9t\xc3\xa9"))});
  ASSERT_TRUE(agent) << agent.error().message;
  std::vector<std::string> ids;
  agent_types::settings::Settings settings;
  // Without this flag the list is empty, as the end of the test shows.
  settings.supports_tools = true;
  for (const auto& d : agent->model_tools(settings)) ids.push_back(d.id);
  // Bytes compare as unsigned values: "A" is 0x41 and comes before the small letters, while the
  // accented name starts with 0xC3 and comes after "z", 0x7A. Compared as signed values, it would
  // come first.
  const std::vector<std::string> expected = {"Alpha", "beta", "conversation_read", "conversation_search",
                                             "skill_list", "skill_load", "zeta", "\xc3\xa9t\xc3\xa9"};
  EXPECT_EQ(ids, expected);
  // Four caller tools and four built-in ones.
  EXPECT_EQ(agent->cleanup_tools().size(), expected.size());

  settings.supports_tools = false;
  EXPECT_TRUE(agent->model_tools(settings).empty());
}

TEST(AgentConstruction, NoSkillToolsWhenTheJournalKeepsNoSkills) {
  Ports ports;
  ports.journal->skills_enabled_ = false;
  // This name is a duplicate while the journal keeps skills. Here it is free, because the skill
  // tools are not added at all; the history tools still are.
  auto agent = ports.build({tool(fakes::definition("skill_load"))});
  ASSERT_TRUE(agent) << agent.error().message;
  EXPECT_EQ(agent->tools().count("skill_list"), 0u);
  EXPECT_EQ(agent->tools().count("conversation_search"), 1u);
}

TEST(AgentConstruction, AgentsOverOneJournalShareRegistryAndLocks) {
  Ports first;
  Ports other;
  auto a = first.build({});
  auto b = first.build({});
  auto c = other.build({});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->registry(), b->registry());
  EXPECT_EQ(a->locks(), b->locks());
  EXPECT_NE(a->registry(), c->registry());
  EXPECT_NE(a->locks(), c->locks());

  // Weak pointers, so that the test itself does not keep the tables alive.
  std::weak_ptr<resources::Locks> old_locks = a->locks();
  std::weak_ptr<agents::Registry> old_registry = a->registry();
  // Assigning an error destroys the agent held in the result. Both agents over this journal must
  // go before the tables can expire; the journal itself lives on in first.
  a = Error::coded("gone");
  b = Error::coded("gone");
  EXPECT_TRUE(old_locks.expired());
  EXPECT_TRUE(old_registry.expired());
  // The journal's earlier tables are gone by now, so the build must make new ones rather than hand
  // out an expired entry.
  auto fresh = first.build({});
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->locks(), nullptr);
}

TEST(AgentConstruction, RunControlsAndGrantText) {
  Ports ports;
  auto agent = ports.build({});
  ASSERT_TRUE(agent);
  EXPECT_NE(std::dynamic_pointer_cast<engine::DefaultHost>(agent->host()), nullptr);

  // Without a given generation, a run that nobody has touched starts at 0; a given one, such as 7
  // below, is taken as it is.
  auto control = agent->control_generation("run-1", std::nullopt);
  EXPECT_EQ(control.generation, 0u);
  EXPECT_FALSE(control.stop->load());
  EXPECT_EQ(control.registry, agent->registry());
  EXPECT_EQ(agent->control_generation("run-1", 7).generation, 7u);

  async::CancellationToken token;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The control works on the caller's own token and flag, not on separate ones: what is cancelled
  // or stopped through the child shows on both.
  auto child = agent->child_control("run-2", token, flag);
  child.cancellation.cancel();
  child.stop->store(true);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(child.generation, 0u);

  agent_types::Grant grant;
  grant.revision = 3;
  grant.principal = "p";
  // The text leaves out mcp_tools and puts shell before mode, although mode comes first here. Its
  // key order is therefore not the order of the scope object.
  grant.scope = json::Object{{"mcp_tools", json::Array{"x"}}, {"mode", "ask"}, {"shell", true}};
  auto text = agent->grant_text(grant);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"revision":3,"principal":"p","scope":{"shell":true,"mode":"ask"}})");
}

class StopWatcher : public ::testing::Test {
 protected:
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  Ports ports;
};

TEST_F(StopWatcher, SetsTheFlagAndCancelsOnceAStopIsRequested) {
  auto agent = ports.build({});
  ASSERT_TRUE(agent);
  auto control = agent->control_generation("run-1", std::nullopt);
  auto watcher = agent->watch_stop(control, runtime.executor(), clock);

  // The first check comes at once; then one a second.
  ASSERT_TRUE(fakes::eventually([&] { return clock->sleepers() == 1; }));
  auto checks = [&] {
    auto log = ports.journal->log();
    return std::count(log.begin(), log.end(), "stop_requested");
  };
  EXPECT_EQ(checks(), 1);
  clock->advance(std::chrono::seconds(1));
  // Both conditions are needed. The count can reach 2 before the watcher sleeps again, and if the
  // clock moved in that gap, the next sleep would begin after the move and nothing would end it.
  ASSERT_TRUE(fakes::eventually([&] { return checks() == 2 && clock->sleepers() == 1; }));
  EXPECT_FALSE(control.stop->load());

  {
    // The watcher reads the journal from another thread, so the stop is stored under the mutex,
    // which is released before the clock moves.
    std::lock_guard lock(ports.journal->mutex);
    ports.journal->stops.insert("run-1");
  }
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(watcher.task.join_blocking(std::chrono::seconds(60)));
  EXPECT_TRUE(control.stop->load());
  EXPECT_TRUE(control.cancellation.is_cancelled());
}

TEST_F(StopWatcher, EndsWhenTheRunIsCancelled) {
  auto agent = ports.build({});
  ASSERT_TRUE(agent);
  auto control = agent->control_generation("run-1", std::nullopt);
  auto watcher = agent->watch_stop(control, runtime.executor(), clock);
  ASSERT_TRUE(fakes::eventually([&] { return clock->sleepers() == 1; }));
  // The clock stands still, so it is the cancellation that ends the sleep. The stop flag stays
  // false, because it is set for a requested stop and not for a plain cancellation.
  control.cancellation.cancel();
  ASSERT_TRUE(watcher.task.join_blocking(std::chrono::seconds(60)));
  EXPECT_FALSE(control.stop->load());
}

TEST_F(StopWatcher, AnAbortedWatcherEndsAndLeavesTheRunAlone) {
  auto agent = ports.build({});
  ASSERT_TRUE(agent);
  auto checks = [&] {
    auto log = ports.journal->log();
    return std::count(log.begin(), log.end(), "stop_requested");
  };

  // Aborted between two checks: it asks the journal no more.
  auto control = agent->control_generation("run-1", std::nullopt);
  auto watcher = agent->watch_stop(control, runtime.executor(), clock);
  ASSERT_TRUE(fakes::eventually([&] { return clock->sleepers() == 1; }));
  watcher.abort();
  ASSERT_TRUE(watcher.task.join_blocking(std::chrono::seconds(60)));
  // Five seconds would release a further check if the watcher were still alive.
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(checks(), 1);
  EXPECT_FALSE(control.cancellation.is_cancelled());
  EXPECT_FALSE(control.stop->load());

  // Aborted while the journal answers a stop request: the late answer is dropped.
  async::Notify answer;
  // The hook is set while no watcher runs: the first is joined and the second not yet started. The
  // inner coroutine takes the Notify as a parameter because parameters are copied into its frame,
  // whereas captures stay in the lambda object.
  ports.journal->before_stop_requested = [answer](const std::string&) -> async::Task<void> {
    return [](async::Notify n) -> async::Task<void> { co_await n.wait(); }(answer);
  };
  {
    std::lock_guard lock(ports.journal->mutex);
    ports.journal->stops.insert("run-2");
  }
  auto second = agent->control_generation("run-2", std::nullopt);
  auto late = agent->watch_stop(second, runtime.executor(), clock);
  // The first watcher made one check, so a count of 2 means that the second has asked and is now
  // held by the hook.
  ASSERT_TRUE(fakes::eventually([&] { return checks() == 2; }));
  // The abort must come before the notify. The other way round, the answer for "run-2", which has
  // a stop stored, could still cancel the run.
  late.abort();
  answer.notify();
  ASSERT_TRUE(late.task.join_blocking(std::chrono::seconds(60)));
  EXPECT_FALSE(second.cancellation.is_cancelled());
  EXPECT_FALSE(second.stop->load());
}

}  // namespace
}  // namespace kovra::agent_core
