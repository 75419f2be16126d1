// The defaults every port implementation relies on, and the JSON forms of the records the engine
// journals through them.

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/agent_core/ports_journal.hpp"

namespace kovra::agent_core {
namespace {

using fakes::run;

// Fixture shared by the tests that have to await a port call. gtest builds a new fixture for each
// TEST_F, so every such test gets its own small runtime and no task of one test runs on the
// runtime of another. The JSON tests at the end use plain TEST because they await nothing.
class PortDefaults : public ::testing::Test {
 protected:
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
};

// A tool that relies on the defaults must get through a run without blocking it, yet must not
// claim to know the fate of an interrupted call. That is why reconcile answers "uncertain" here
// and not success or failure.
TEST_F(PortDefaults, MinimalToolObjectsToNothingAndReconcilesToUncertain) {
  fakes::MinimalTool tool(fakes::definition("files_write"));
  auto inv = fakes::invocation(tool.definition());

  auto preflight = run(runtime, tool.preflight(inv));
  // Two layers are checked: the outer result says that the preflight ran, and the empty optional
  // inside says that it raised no objection. ASSERT comes first because the next line dereferences
  // the result.
  ASSERT_TRUE(preflight);
  EXPECT_FALSE(preflight->has_value());
  EXPECT_TRUE(run(runtime, tool.end_run("run-1")));
  EXPECT_FALSE(tool.owns_processes());

  auto reconciled = run(runtime, tool.reconcile(inv));
  ASSERT_TRUE(reconciled);
  // Comparing the whole text pins the member order, the reason's wording and the explicit null for
  // evidence.
  EXPECT_EQ(reconciled->to_json(),
            R"({"outcome":"uncertain","data":{"reason":"Reconciliation unavailable; do not replay"},"evidence":null})");
}

// The defaults deny by omission: a policy that says nothing about hosted tools or delegation
// grants neither. Each refusal has its own code, so callers can tell them apart.
TEST_F(PortDefaults, MinimalPolicyRefusesHostedToolsAndDelegation) {
  fakes::MinimalPolicy policy;
  auto web = run(runtime, policy.check_web_search());
  ASSERT_FALSE(web);
  EXPECT_EQ(web.error().code, "web_search_not_granted");
  auto images = run(runtime, policy.check_image_generation());
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().code, "image_generation_not_granted");
  auto narrowed = run(runtime, policy.narrow_grant(fakes::run_record().input.grant, json::Value()));
  ASSERT_FALSE(narrowed);
  // An agent refusal, so an agent start reports this code rather than a generic rejection.
  const auto refusal = engine::as_agent_refusal(narrowed.error());
  // The conversion yields a value only for errors it recognises as agent refusals, so this check
  // fails if narrow_grant returns an ordinary error, whatever its text.
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, "delegation_not_supported");
  EXPECT_EQ(refusal->reason, "This application does not let agents start agents.");
  // Having no resource scopes is a normal answer: the call succeeds and holds an empty optional,
  // unlike the refusals above.
  auto scopes = run(runtime, policy.resource_scopes());
  ASSERT_TRUE(scopes);
  EXPECT_FALSE(scopes->has_value());
}

// A policy whose authorize() denies: the default authorize_invocation must answer exactly that
// for the invocation's own definition.
class DenyingPolicy final : public ports::PolicyProvider {
 public:
  std::uint64_t revision() const override { return 0; }
  ports::Task<Result<ports::PolicyDecision>> authorize(agent_types::ToolDefinition definition,
                                                       agent_types::Grant) override {
    // The definition's id goes into the reason so that the caller can see which definition arrived
    // here.
    co_return ports::PolicyDecision::denied("denied " + definition.id);
  }
  json::Value describe(const agent_types::Grant& grant) const override { return grant.to_value(); }
};

// The invocation is built from "shell", authorize() answers "denied shell", and
// authorize_invocation must pass that decision on unchanged. A default that allowed by itself or
// passed another definition would give a different decision.
TEST_F(PortDefaults, AuthorizeInvocationAsksAuthorizeForTheInvocationsDefinition) {
  DenyingPolicy policy;
  auto decision = run(runtime, policy.authorize_invocation(fakes::run_record().input.grant,
                                                           fakes::invocation(fakes::definition("shell"))));
  ASSERT_TRUE(decision);
  EXPECT_EQ(*decision, ports::PolicyDecision::denied("denied shell"));
}

// The default host can run a child agent only on the model of the base settings. It passes the
// requested tools through and finds no tool of its own.
TEST_F(PortDefaults, DefaultHostSettingsForChildAgents) {
  ports::RunHost host;
  agent_types::settings::Settings base;
  base.model = "model-a";

  // Naming the base model explicitly is accepted, and the requested effort replaces the one in the
  // base settings.
  auto same = run(runtime, host.settings(std::string("model-a"), base, agent_types::settings::ReasoningEffort::high));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->model, "model-a");
  EXPECT_EQ(same->reasoning_effort, agent_types::settings::ReasoningEffort::high);

  // With neither a model nor an effort requested, the child gets settings equal to the base.
  auto unset = run(runtime, host.settings(std::nullopt, base, std::nullopt));
  ASSERT_TRUE(unset);
  EXPECT_EQ(*unset, base);

  // "model-b" differs from the base's "model-a", so the host refuses and names the model instead
  // of falling back to the base silently.
  auto other = run(runtime, host.settings(std::string("model-b"), base, std::nullopt));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "agent_model_unavailable");
  EXPECT_EQ(other.error().message, "This host cannot run model-b for an agent.");

  // The ids are deliberately out of alphabetical order, so a default that sorted the list would
  // fail the comparison.
  auto requested = std::vector<agent_types::ToolDefinition>{fakes::definition("b"), fakes::definition("a")};
  auto capabilities = run(runtime, host.capabilities(fakes::run_record(), base, {}, requested));
  ASSERT_TRUE(capabilities);
  EXPECT_EQ(*capabilities, requested);
  // An unknown tool is not an error: the lookup succeeds and holds a null pointer, so a caller has
  // to test the pointer as well as the result.
  auto tool = run(runtime, host.find_tool(fakes::run_record(), base, {}, "anything"));
  ASSERT_TRUE(tool);
  EXPECT_EQ(*tool, nullptr);
}

// The optional journal operations fall into two groups. Lifecycle and readiness calls succeed
// without doing more, while calls whose result a caller would depend on refuse with a code, so a
// missing feature is not mistaken for stored data.
TEST_F(PortDefaults, JournalWithOnlyRequiredOperations) {
  fakes::FakeJournal journal;
  EXPECT_TRUE(run(runtime, journal.end_run("run-1")));
  EXPECT_TRUE(run(runtime, journal.ready()));
  EXPECT_TRUE(run(runtime, journal.skill_store_ready()));
  EXPECT_TRUE(run(runtime, journal.record_skill_files("run-1", "skill", "1", {})));

  struct Refusal {
    const char* what;
    Result<void> answer;
    const char* code;
  };
  // The calls run while this table is being built, so all the answers exist before the first one
  // is checked. The two import operations share one code.
  const std::vector<Refusal> refusals = {
      {"store_skill_snapshot", run(runtime, journal.store_skill_snapshot("k", json::Value())),
       "skill_store_unavailable"},
      {"skill_access", run(runtime, journal.skill_access("run-1", nullptr)), "skill_access_unavailable"},
      {"import_session", run(runtime, journal.import_session("a", "b")), "session_import_unsupported"},
      {"import_session_entries", run(runtime, journal.import_session_entries(json::Value())),
       "session_import_unsupported"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    ASSERT_FALSE(r.answer);
    EXPECT_EQ(r.answer.error().code, r.code);
  }
  // Recovery is checked apart from the table because the message is what is pinned here, not the
  // code.
  auto recovery = run(runtime, journal.recover_run("a", "b"));
  ASSERT_FALSE(recovery);
  EXPECT_EQ(recovery.error().message, "This journal does not support recovery");
}

// The same result is stored by both routes under two ids, and the stored values must match. A
// journal that implements only finish_tool therefore still keeps the complete result when the
// engine calls record_tool_result.
TEST_F(PortDefaults, RecordToolResultRecordsWhatFinishToolRecords) {
  fakes::FakeJournal journal;
  ToolResult result = fakes::succeeded(json::Object{{"n", 1}});
  // Evidence is set to something other than null so that a default which dropped it would be
  // noticed.
  result.evidence = json::Array{1, 2};
  ASSERT_TRUE(run(runtime, journal.record_tool_result("inv-a", result, 0)));
  ASSERT_TRUE(run(runtime, journal.finish_tool("inv-b", result)));
  auto results = journal.results();
  EXPECT_EQ(results.at("inv-a"), result);
  EXPECT_EQ(results.at("inv-a"), results.at("inv-b"));
}

// The hook fails on every call and counts how often it is reached. One attempt, with the journal's
// own message returned, shows that emit leaves the decision about a retry to its caller.
TEST_F(PortDefaults, EmitterDoesNotRetryAFailedAppend) {
  fakes::FakeJournal journal;
  int attempts = 0;
  journal.on_append_event = [&](const std::string&, const std::string&) -> Result<void> {
    ++attempts;
    return Error::coded("journal_down", "Journal unavailable");
  };
  auto emitted = run(runtime, ports::emit(journal, "run-1", "turn.completed", json::Object{{"turn", 1}}));
  ASSERT_FALSE(emitted);
  EXPECT_EQ(emitted.error().message, "Journal unavailable");
  EXPECT_EQ(attempts, 1);
}

// Each event is written, compared as text, read back and compared as a value, so the two
// directions cannot drift apart. Comparing text also fixes the member order, with "kind" first.
TEST(ModelEventJson, KindFirstThenTheKindsMembers) {
  // Only some members of the citation and the activity are set. The expected texts show the unset
  // ones written as null, or as [] for queries, and not left out.
  agent_types::hosted::Citation citation;
  citation.url = "https://example.test/a";
  citation.title = "A";
  agent_types::hosted::HostedActivity activity;
  activity.id = "act-1";
  activity.status = "completed";

  struct Case {
    ports::ModelEvent event;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ports::ModelEvent::TextDelta{"hé \"x\""}, R"({"kind":"text_delta","text":"hé \"x\""})"},
      {ports::ModelEvent::ToolDelta{3, json::Object{{"name", "files_write"}}},
       R"({"kind":"tool_delta","index":3,"data":{"name":"files_write"}})"},
      {ports::ModelEvent::ResponseIdentity{"openai", "resp_1"},
       R"({"kind":"response_identity","provider":"openai","response_id":"resp_1"})"},
      {ports::ModelEvent::Citation{citation},
       R"({"kind":"citation","citation":{"url":"https://example.test/a","title":"A","start":null,"end":null,)"
       R"("cited_text":null}})"},
      {ports::ModelEvent::HostedActivity{activity},
       R"({"kind":"hosted_activity","activity":{"id":"act-1","request_id":null,"status":"completed","action":null,)"
       R"("query":null,"queries":[],"url":null,"pattern":null,"error_code":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.event.to_json(), c.text);
    auto back = ports::ModelEvent::from_json(c.text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.event);
  }
  // A kind the reader does not know is an error, not an event with default contents.
  auto unknown = ports::ModelEvent::from_json(R"({"kind":"reasoning","text":"x"})");
  ASSERT_FALSE(unknown);
}

// Optional parts of a tool result vanish from the JSON when absent, whereas evidence stays as
// null. When execution is present it comes before outcome.
TEST(ToolResultJson, ExecutionFirstOnlyWhenPresentImagesOnlyWhenAny) {
  ToolResult plain = fakes::succeeded(json::Object{{"a", 1}});
  EXPECT_EQ(plain.to_json(), R"({"outcome":"succeeded","data":{"a":1},"evidence":null})");

  ToolResult full = plain;
  full.outcome = Outcome::failed;
  full.execution = ToolExecution{
      Dispatch::sent, Verification::unverified, ToolFault{"tool_failed", "shell", "execution"}, {"current_grant"}};
  full.images.push_back(agent_types::ToolImage{"image/png", "iVBORw0KGgo="});
  const std::string text =
      R"({"execution":{"dispatch":"sent","verification":"unverified","fault":{"code":"tool_failed","source":"shell",)"
      R"("phase":"execution"},"preconditions":["current_grant"]},"outcome":"failed","data":{"a":1},"evidence":null,)"
      R"("images":[{"mime":"image/png","data":"iVBORw0KGgo="}]})";
  EXPECT_EQ(full.to_json(), text);
  auto back = ToolResult::from_json(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, full);

  // Inside execution the same holds for an absent fault and an empty list of preconditions:
  // neither member is written.
  ToolExecution bare{Dispatch::not_sent, Verification::not_applicable, std::nullopt, {}};
  EXPECT_EQ(json::to_string(bare.to_value()), R"({"dispatch":"not_sent","verification":"not_applicable"})");
}

}  // namespace
}  // namespace kovra::agent_core
