// agent_list and the summary of one started agent, and the derivation of child session ids.

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "kovra/agent_core/agent_tools.hpp"
#include "kovra/base/async/runtime.hpp"

namespace kovra::agent_core::agents {
namespace {

using agent_types::agents::AgentKind;
using agent_types::settings::ReasoningEffort;

// Runs the agent tools against fake ports and compares their JSON output as whole strings, so key
// order and null-versus-absent keys are part of what is checked. A test fills the fake journal and
// host, then goes through `listed` or `call`, which build a tool for a fixed caller and run it on
// the fixture's runtime. Children made by `child` belong to `session-1` unless told otherwise. The
// last test needs no fixture, because child session ids are computed from the invocation id.
ports::ChildAgent child(std::string name, std::string parent = "session-1") {
  ports::ChildAgent c;
  // Has to come before `name` is moved into the link below, or the id would be built from a
  // moved-from string.
  c.link.child_session = "child-" + name;
  c.link.parent_session = std::move(parent);
  c.link.name = std::move(name);
  c.model = "gpt-5-mini";
  return c;
}

// The journal and host are shared with the agent, so a test can change their contents after
// `SetUp` and the next call sees it.
class AgentList : public ::testing::Test {
 public:
  async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
  std::shared_ptr<fakes::FakeJournal> journal = std::make_shared<fakes::FakeJournal>();
  std::shared_ptr<fakes::FakeHost> host = std::make_shared<fakes::FakeHost>();
  // Optional because `Agent::create` can fail and its result is only available in `SetUp`.
  std::optional<engine::Agent> agent;

  void SetUp() override {
    auto made = engine::Agent::create(journal, std::make_shared<fakes::FakeModel>(),
                                      std::make_shared<fakes::FakePolicy>(), {});
    // A fatal failure in `SetUp` keeps the test body from running, so the bodies may dereference
    // `agent` unchecked.
    ASSERT_TRUE(made) << made.error().message;
    agent.emplace(std::move(*made));
    agent->set_host(host);
  }

  Caller caller() {
    ports::RunRecord run = fakes::run_record();
    // These two values come back as `inherits` in the listings. The children use `gpt-5-mini`, so
    // a mix-up between the caller's model and a child's would show.
    run.input.settings.model = "gpt-5";
    run.input.settings.reasoning_effort = ReasoningEffort::high;
    return Caller{*agent, run, run.input.settings, run.input.grant, {}};
  }

  // Returns the raw result, so failure tests can look at the error; `listed` is the variant for
  // calls that must succeed.
  Result<ToolResult> call(json::Value arguments, std::string name = std::string(kListName)) {
    auto tool = std::make_shared<AgentTools>(caller(), std::move(name));
    agent_types::Invocation invocation = fakes::invocation(tool->definition(), std::move(arguments), "inv-1");
    ports::ExecuteContext context{async::CancellationToken(), nullptr, async::OutputGate()};
    return fakes::run(runtime, tool->execute(std::move(invocation), std::move(context)));
  }

  std::string listed(json::Value arguments) {
    auto result = call(std::move(arguments));
    EXPECT_TRUE(result) << result.error().message;
    // The expectation above records a failure but does not stop, and a function that returns a
    // value can't use `ASSERT`, so this return guards the dereferences below.
    if (!result) return {};
    EXPECT_EQ(result->outcome, Outcome::succeeded);
    EXPECT_TRUE(result->evidence.is_null());
    EXPECT_FALSE(result->execution);
    return json::to_string(result->data);
  }
};

TEST_F(AgentList, OptionalSectionsAndTheirOrder) {
  host->catalog = {{"reviewer", "Reviewer", "Reads diffs"}};
  host->models = {{"gpt-5", {ReasoningEffort::low, ReasoningEffort::high}}};
  // The first fragment has no leading comma and the later ones do, so a case can join those it
  // expects, in output order, between braces.
  const std::string inherits = R"("agents":[],"inherits":{"model":"gpt-5","effort":"high"})";
  const std::string limits = R"(,"limits":{"max_children":4,"max_depth":2})";
  const std::string others = R"(,"other_agents":[{"id":"reviewer","name":"Reviewer","description":"Reads diffs"}])";
  const std::string models = R"(,"models":[{"model":"gpt-5","efforts":["low","high"]}])";
  struct Case {
    const char* name;
    bool limits;
    json::Value arguments;
    std::string expected;
  };
  // The `both` case names `models` first yet expects `other_agents` first: output order doesn't
  // follow argument order. The string `"true"` and the number 1 don't switch a section on, and
  // arguments that are not an object act like an empty one.
  const Case cases[] = {
      {"no limits", false, json::Object{}, "{" + inherits + "}"},
      {"limits", true, json::Object{}, "{" + inherits + limits + "}"},
      {"models", true, json::Object{{"models", true}}, "{" + inherits + limits + models + "}"},
      {"both", true, json::Object{{"models", true}, {"agents", true}}, "{" + inherits + limits + others + models + "}"},
      {"flags that are not true", true, json::Object{{"models", "true"}, {"agents", 1}},
       "{" + inherits + limits + "}"},
      {"arguments not an object", false, json::Array{true}, "{" + inherits + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first number is the depth and the second the child count: `{2, 4, ...}` is expected as
    // `"max_children":4,"max_depth":2`.
    host->limits = c.limits ? std::optional(ports::AgentLimits{2, 4, true, true}) : std::nullopt;
    EXPECT_EQ(listed(c.arguments), c.expected);
  }

  host->catalog.clear();
  host->limits.reset();
  // A requested but empty catalog still prints `[]`, while unset limits leave their key out
  // altogether.
  EXPECT_EQ(listed(json::Object{{"agents", true}}), "{" + inherits + R"(,"other_agents":[]})");
}

TEST_F(AgentList, SummariesInCreationOrder) {
  // `bare` keeps the defaults, which pins how unset values print: helper, running, zero usage, and
  // null for effort, writes, agent and last report.
  ports::ChildAgent bare = child("zeta");
  ports::ChildAgent full = child("alpha");
  full.link.kind = AgentKind::conversation;
  full.link.state = ports::AgentState::failed;
  full.link.write_scope = std::vector<std::string>{"/w/a", "/w/b"};
  full.link.fork = true;
  full.link.agent = "reviewer";
  full.effort = ReasoningEffort::minimal;
  // In order: turns, input, output, cache read and cache write tokens. The five numbers differ, so
  // swapped fields would fail the comparison.
  full.usage = {3, 100, 20, 7, 5};
  full.last_report = ports::LastReport{"failed", "model_unavailable"};
  ports::ChildAgent reported = child("mid");
  reported.link.state = ports::AgentState::interrupted;
  // A report without an error drops the `error` key instead of printing null, unlike the other
  // optional values of a summary.
  reported.last_report = ports::LastReport{"completed", std::nullopt};
  // `zeta` before `alpha` rules out sorting by name, and the child of `session-9` must not appear
  // in this caller's list.
  journal->children = {bare, full, child("elsewhere", "session-9"), reported};

  EXPECT_EQ(listed(json::Object{}),
            R"({"agents":[)"
            R"({"name":"zeta","kind":"helper","state":"running","model":"gpt-5-mini","effort":null,"writes":null,)"
            R"("fork":false,"agent":null,"usage":{"turns":0,"input_tokens":0,"output_tokens":0,)"
            R"("cache_read_tokens":0,"cache_write_tokens":0},"last_report":null},)"
            R"({"name":"alpha","kind":"conversation","state":"failed","model":"gpt-5-mini","effort":"minimal",)"
            R"("writes":["/w/a","/w/b"],"fork":true,"agent":"reviewer","usage":{"turns":3,"input_tokens":100,)"
            R"("output_tokens":20,"cache_read_tokens":7,"cache_write_tokens":5},)"
            R"("last_report":{"status":"failed","error":"model_unavailable"}},)"
            R"({"name":"mid","kind":"helper","state":"interrupted","model":"gpt-5-mini","effort":null,"writes":null,)"
            R"("fork":false,"agent":null,"usage":{"turns":0,"input_tokens":0,"output_tokens":0,)"
            R"("cache_read_tokens":0,"cache_write_tokens":0},"last_report":{"status":"completed"}}],)"
            R"("inherits":{"model":"gpt-5","effort":"high"}})");
}

TEST_F(AgentList, APortFailureFailsTheWholeCall) {
  host->limits = ports::AgentLimits{2, 4, false, false};
  // Both optional sections are requested so that the catalog and model reads take part in the
  // call.
  const json::Value both = json::Object{{"models", true}, {"agents", true}};
  for (const char* op : {"child_links", "agent_limits", "agent_catalog", "provider_models"}) {
    SCOPED_TRACE(op);
    // Clearing both places first leaves exactly one failing port per pass.
    journal->child_links_failure.reset();
    host->failures.clear();
    const Error failure = Error::coded("journal_down", op);
    if (std::string_view(op) == "child_links") {
      journal->child_links_failure.emplace(failure);
    } else {
      host->failures.emplace(op, failure);
    }
    auto result = call(both);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "journal_down");
    // The message is the port's own name, which shows that this port's error came through
    // unchanged and not as a rejected tool result.
    EXPECT_EQ(result.error().message, op);
  }
}

TEST_F(AgentList, ReconcileListsAgainAndOtherToolsReachTheirBodies) {
  auto tool = std::make_shared<AgentTools>(caller(), std::string(kListName));
  // Listing has no effect to repeat, so reconciling it simply answers afresh, unlike `agent_stop`,
  // whose reconcile reports an uncertain outcome.
  auto again = fakes::run(runtime, tool->reconcile(fakes::invocation(tool->definition(), json::Object{}, "inv-1")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, Outcome::succeeded);

  auto notify = std::make_shared<AgentTools>(caller(), std::string(kNotifyName));
  EXPECT_EQ(notify->definition().id, "agent_notify");
  auto notified = call(json::Object{{"text", "x"}}, std::string(kNotifyName));
  ASSERT_TRUE(notified) << notified.error().message;
  EXPECT_EQ(json::to_string(notified->data), R"({"delivery":"current_run"})");
}

TEST_F(AgentList, StartedResultReadsTheChildBack) {
  ports::ChildAgent made = child("scout");
  made.link.kind = AgentKind::conversation;
  made.link.state = ports::AgentState::idle;
  made.effort = ReasoningEffort::low;
  // `scout` is second, so the lookup has to match the child session id and not take the first
  // child.
  journal->children = {child("other"), made};
  auto started = fakes::run(runtime, started_result(caller(), "child-scout"));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->outcome, Outcome::succeeded);
  EXPECT_EQ(json::to_string(started->data),
            R"({"name":"scout","kind":"conversation","status":"idle","model":"gpt-5-mini","effort":"low",)"
            R"("note":"The agent works in the background. Its report arrives as a message when it ends."})");

  // A child absent from the list is an error of the call, not a rejected outcome that the model
  // would read.
  auto missing = fakes::run(runtime, started_result(caller(), "child-nobody"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The started agent is missing from its parent's list");

  const ToolResult refusal = rejected("agent_name_taken", "An agent named scout exists in this conversation.");
  EXPECT_EQ(refusal.outcome, Outcome::rejected);
  EXPECT_EQ(
      json::to_string(refusal.data),
      R"({"executed":false,"code":"agent_name_taken","reason":"An agent named scout exists in this conversation."})");
}

TEST(ChildSession, DerivedFromTheInvocationIdAlone) {
  // A fixed expected value pins the derivation: changing it would give an existing invocation a
  // different child session.
  EXPECT_EQ(child_session("abc"), "ba7816bf-8f01-8fea-8141-40de5dae2223");
  EXPECT_EQ(child_session(""), child_session(""));
  for (const std::string& id :
       std::vector<std::string>{"", "inv-1", "inv-2", "call_\xc3\xa9t\xc3\xa9", std::string(1000, 'x')}) {
    SCOPED_TRACE(id);
    const std::string s = child_session(id);
    // Fatal, because the checks below index up to position 23.
    ASSERT_EQ(s.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(s[i], '-');
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef-"), std::string::npos);
    // In the UUID layout position 14 is the version digit and position 19 the variant digit, which
    // is one of 8, 9, a or b.
    EXPECT_EQ(s[14], '8');
    EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos);
  }
  EXPECT_NE(child_session("inv-1"), child_session("inv-2"));
}

}  // namespace
}  // namespace kovra::agent_core::agents
