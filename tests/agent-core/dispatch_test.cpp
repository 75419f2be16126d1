/*
 * Runs `dispatch_invocation` against fake ports and checks what it refuses, in which order it asks
 * the journal, the policy, the host and the tool, and what stays held when a worker does not stop.
 * A call passes the input checks, a first authorization, the preflight, an approval if one is
 * required, a second authorization and the journal's start before its worker runs. The fixture
 * owns the fakes and builds an agent from them; a call either runs to its end in one step or is
 * started, observed while it waits, and then joined. Time is manual, so a test waits for a sleeper
 * before it advances the clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes.hpp"
#include "kovra/agent_core/dispatch.hpp"
#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/runtime.hpp"

namespace kovra::agent_core::engine {
namespace {

using namespace std::chrono_literals;
using agent_types::Effect;
using agent_types::Invocation;
using ports::PolicyDecision;

// Members are public: the table rows below arrange them.
class DispatchTest : public ::testing::Test {
 public:
  // Dispatches run on these threads while the test thread looks on, so hooks use atomics or a
  // mutex and tests poll for states that a worker reaches later.
  async::Runtime runtime{async::RuntimeOptions{.threads = 4}};
  // Deadlines, approval polling and cancellation graces move only when a test advances this clock.
  // Advancing before the sleeper exists would leave the dispatch waiting, hence the waits for
  // sleepers in the tests.
  std::shared_ptr<async::ManualClock> time = std::make_shared<async::ManualClock>();
  std::shared_ptr<fakes::FakeJournal> journal = std::make_shared<fakes::FakeJournal>();
  std::shared_ptr<fakes::FakePolicy> policy = std::make_shared<fakes::FakePolicy>();
  std::shared_ptr<fakes::FakeHost> host = std::make_shared<fakes::FakeHost>();
  // Later tests rely on these values: the domain "files" is the one they block, and the 1000 ms
  // timeout is the deadline at which they expect a sleeper.
  std::shared_ptr<fakes::FakeTool> tool =
      std::make_shared<fakes::FakeTool>(fakes::definition("edit", Effect::write, {"files"}, 1000));
  ports::RunRecord run = fakes::run_record();
  Settings settings = run.input.settings;
  Grant grant = run.input.grant;
  async::CancellationToken token;
  // Only the clock is set. With the other services empty, a call to `tool_search` is refused as
  // not registered until a test supplies the service.
  DispatchServices services{time, {}, {}, {}, {}};
  std::optional<Agent> agent;

  void SetUp() override { build({tool}); }

  // The agent gets its own pointers to the fakes, so a test that replaces `journal`, `policy`,
  // `host` or `tool` must build again; changing the state of the same fake needs no rebuild.
  void build(std::vector<std::shared_ptr<ports::Tool>> tools) {
    auto made = Agent::create(journal, std::make_shared<fakes::FakeModel>(), policy, std::move(tools));
    ASSERT_TRUE(made) << made.error().message;
    agent.emplace(std::move(*made));
    agent->set_host(host);
  }

  // Takes the definition of the tool in place at this moment. A test that replaces `tool`
  // afterwards must update the invocation as well.
  Invocation call(json::Value arguments = json::Object(), std::string id = "inv-1") {
    return fakes::invocation(tool->definition(), std::move(arguments), std::move(id));
  }

  // Gives back the tool result alone. A test that needs `inputs_changed` calls
  // `dispatch_invocation` directly.
  Result<ToolResult> dispatch(const Invocation& inv) {
    return fakes::run(runtime,
                      fakes::result_of(dispatch_invocation(*agent, services, run, inv, settings, grant, token)));
  }

  // Starts a dispatch that will wait (the invocation is kept alive by the fixture).
  async::JoinHandle<Result<ToolResult>> start(const Invocation& inv) {
    // There is one slot, and the running dispatch refers to it, so a started call must be finished
    // before the next `start`.
    pending_ = inv;
    return async::spawn(runtime.executor(), fakes::result_of(dispatch_invocation(*agent, services, run, *pending_,
                                                                                 settings, grant, token)));
  }

  Result<ToolResult> finish(async::JoinHandle<Result<ToolResult>>& handle) {
    // The limit is real time, not the manual clock. A dispatch that hangs, for instance on a
    // sleeper nobody wakes, ends the process, since there is no result to return.
    auto joined = handle.join_blocking(std::chrono::seconds(30));
    if (!joined || !joined->ok()) {
      ADD_FAILURE() << "dispatch did not end";
      std::abort();
    }
    return std::move(*joined).value();
  }

  // Brings both kinds of ending, an error of the dispatch and a refused result, into one string so
  // that a table can compare them.
  std::string refusal(const Result<ToolResult>& r) {
    if (!r) return "error: " + r.error().message;
    return json::to_string(r->data);
  }

  std::optional<Invocation> pending_;
};

// Built with `rejected_result`, so a row states just the code and the reason and follows the
// layout of the data.
std::string refused(std::string_view code, std::string_view reason) {
  return json::to_string(rejected_result(code, reason).data);
}

// Each row changes one condition of a call that would otherwise run. An error ends the dispatch
// without a result; a refusal is a result with the outcome `rejected`. In neither case may the
// tool execute.
TEST_F(DispatchTest, RefusalsAndFailuresBeforeTheToolRuns) {
  struct Case {
    const char* name;
    std::function<void(DispatchTest&, Invocation&)> arrange;
    std::string expected;  // refusal data, or "error: <message>"
  };
  const Case cases[] = {
      {"cancelled run", [](DispatchTest& t, Invocation&) { t.token.cancel(); }, "error: Run cancelled"},
      {"grant revision behind", [](DispatchTest& t, Invocation&) { t.grant.revision = 2; },
       refused("task_inputs_changed", "Task inputs changed before dispatch")},
      {"steering queued", [](DispatchTest& t, Invocation&) { t.journal->queue("run-1", "steer", "look here"); },
       refused("task_inputs_changed", "Task inputs changed before dispatch")},
      {"no tool capability", [](DispatchTest& t, Invocation&) { t.settings.supports_tools = false; },
       refused("tools_unsupported", "The selected model has no function tool capability")},
      {"engine tool without tool capability",
       [](DispatchTest& t, Invocation& i) {
         // `tool_search` has no service here and would otherwise be refused as not registered. The
         // expected code shows that the capability is checked before the tool is looked up.
         t.settings.supports_tools = false;
         i.tool.id = "tool_search";
       },
       refused("tools_unsupported", "The selected model has no function tool capability")},
      {"unknown tool", [](DispatchTest&, Invocation& i) { i.tool.id = "missing"; },
       refused("tool_not_registered", "Tool not registered")},
      {"tool search without the search module", [](DispatchTest&, Invocation& i) { i.tool.id = "tool_search"; },
       refused("tool_not_registered", "Tool not registered")},
      {"host answers a tool of another identity",
       [](DispatchTest& t, Invocation& i) {
         t.host->tools["deploy"] = t.tool;  // defined as "edit", which the policy allows
         // With this denial, asking the policy about "deploy" would give `tool_denied`. The
         // expected `tool_not_registered` shows that the mismatch of identities is found first.
         t.policy->decisions["deploy"] = {PolicyDecision::denied("Deploys are not granted")};
         i.tool.id = "deploy";
       },
       refused("tool_not_registered", "Tool not registered")},
      {"agent tool without a runtime tool", [](DispatchTest&, Invocation& i) { i.tool.id = "agent_list"; },
       "error: Unknown runtime tool"},
      {"invalid arguments",
       [](DispatchTest& t, Invocation& i) {
         auto strict = fakes::definition("edit", Effect::write, {"files"}, 1000);
         strict.schema = json::parse(R"({"type":"object","required":["path"]})").value();
         // The fixture's tool is replaced too, because the check after the dispatch reads the
         // execution count from it.
         t.tool = std::make_shared<fakes::FakeTool>(strict);
         t.build({t.tool});
         // The invocation was made from the earlier definition. Its arguments are the default
         // empty object, so the required "path" is missing.
         i.tool = strict;
       },
       json::to_string(
           invocation::argument_rejection(
               invocation::InvalidArguments{{{"", "/required", json::Object{{"required_property", "path"}}}}}.error())
               .data)},
      {"denied at the first authorization",
       [](DispatchTest& t, Invocation&) {
         t.policy->decisions["edit"] = {PolicyDecision::denied("Task permission denied")};
       },
       refused("tool_denied", "Task permission denied")},
      {"denied at the second authorization",
       [](DispatchTest& t, Invocation&) {
         // One decision is used per authorization: the call passes the first, then the preflight,
         // and is refused at the second.
         t.policy->decisions["edit"] = {PolicyDecision::allowed(), PolicyDecision::denied("Grant withdrawn")};
       },
       refused("tool_denied", "Grant withdrawn")},
      {"preflight objection",
       [](DispatchTest& t, Invocation&) {
         t.tool->on_preflight = [](const Invocation&) -> Result<std::optional<ToolResult>> {
           // A value from the preflight is the final answer of the call; an empty optional lets it
           // go on.
           return std::optional<ToolResult>(rejected_result("file_locked", "Close the file first."));
         };
       },
       refused("file_locked", "Close the file first.")},
      {"journal refuses the start",
       [](DispatchTest& t, Invocation&) {
         t.journal->on_start_tool = [](const Invocation&) -> Result<void> {
           // This kind of error is turned into a rejected result with its own code and reason,
           // while the plain error in the next row ends the dispatch as an error.
           return invocation::RejectedBeforeDispatch{"grant_changed", "The grant changed.", nullptr}.error();
         };
       },
       R"({"outcome":"rejected","status":"rejected","executed":false,"code":"grant_changed",)"
       R"("reason":"The grant changed."})"},
      {"journal fails the start",
       [](DispatchTest& t, Invocation&) {
         t.journal->on_start_tool = [](const Invocation&) -> Result<void> {
           return Error::coded("io", "disk full");
         };
       },
       "error: disk full"},
      {"skill watch fails",
       [](DispatchTest& t, Invocation&) {
         t.journal->on_watch_skills = [](const std::string&) -> Result<void> {
           return Error::coded("skills", "skill revoked");
         };
       },
       "error: skill revoked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal = std::make_shared<fakes::FakeJournal>();
    policy = std::make_shared<fakes::FakePolicy>();
    host = std::make_shared<fakes::FakeHost>();
    tool = std::make_shared<fakes::FakeTool>(fakes::definition("edit", Effect::write, {"files"}, 1000));
    build({tool});
    // Cancellation cannot be undone, so without a new token the first row would make all later
    // ones end with "Run cancelled".
    token = async::CancellationToken();
    // Rows edit `settings` and `grant` in place; both are restored from the run record, which no
    // row changes.
    settings = run.input.settings;
    grant = run.input.grant;
    // Made before `arrange`, so a row can edit the invocation itself.
    Invocation inv = call();
    c.arrange(*this, inv);
    auto result = dispatch(inv);
    EXPECT_EQ(refusal(result), c.expected);
    EXPECT_EQ(tool->executions.load(), 0);
    // An error carries no outcome to check.
    if (result) {
      EXPECT_EQ(result->outcome, Outcome::rejected);
    }
  }
}

// Only the dispatch's own refusals for changed inputs invalidate the rest of a batch; a tool or the
// journal may answer with the same code without doing so.
TEST_F(DispatchTest, OnlyTheDispatchsOwnRefusalsForChangedInputsInvalidate) {
  struct Case {
    const char* name;
    std::function<void(DispatchTest&)> arrange;
    bool invalidates;
  };
  // The hook keeps its own copy of the code, since it is called long after this helper has
  // returned.
  const auto objects = [](DispatchTest& t, std::string code) {
    t.tool->on_preflight = [code](const Invocation&) -> Result<std::optional<ToolResult>> {
      return std::optional<ToolResult>(rejected_result(code, "The tool's own reason."));
    };
  };
  const Case cases[] = {
      {"steering queued", [](DispatchTest& t) { t.journal->queue("run-1", "steer", "look here"); }, true},
      {"inherited grant changed",
       [](DispatchTest& t) {
         ports::AgentLink link;
         link.child_session = "session-1";
         link.parent_session = "parent-session";
         link.kind = agent_types::agents::AgentKind::helper;
         t.journal->links["session-1"] = link;
         // The changed grant is queued for the parent session, not for the run's own. The link
         // above is what makes it count for this child.
         t.journal->pending_grants["parent-session"] = Grant{5, "person", json::Object{{"files", "ro"}}};
       },
       true},
      {"approval withdrawn by a new model",
       [](DispatchTest& t) {
         t.policy->decisions["edit"] = {PolicyDecision::approval_required()};
         // The model is queued from within the preflight, so the change arrives after the first
         // authorization, when the call still needs its approval. The dispatch then refuses the
         // call rather than going on to wait for an answer.
         t.tool->on_preflight = [&t](const Invocation&) -> Result<std::optional<ToolResult>> {
           auto next = t.settings;
           next.model = "other-model";
           t.journal->queue("run-1", "model", next.to_value());
           return std::optional<ToolResult>();
         };
       },
       true},
      {"preflight refusal with the same code", [&](DispatchTest& t) { objects(t, "task_inputs_changed"); }, false},
      {"journal rejection with the same code",
       [](DispatchTest& t) {
         t.journal->on_start_tool = [](const Invocation&) -> Result<void> {
           return invocation::RejectedBeforeDispatch{"task_inputs_changed", "Changed.", nullptr}.error();
         };
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host and the token are not renewed, because no row touches them.
    journal = std::make_shared<fakes::FakeJournal>();
    policy = std::make_shared<fakes::FakePolicy>();
    tool = std::make_shared<fakes::FakeTool>(fakes::definition("edit", Effect::write, {"files"}, 1000));
    build({tool});
    settings = run.input.settings;
    grant = run.input.grant;
    c.arrange(*this);
    const Invocation inv = call();
    // Called without the fixture's `dispatch`, which would drop the `inputs_changed` flag under
    // test.
    auto dispatched = fakes::run(runtime, dispatch_invocation(*agent, services, run, inv, settings, grant, token));
    ASSERT_TRUE(dispatched) << dispatched.error().message;
    EXPECT_EQ(dispatched->result.outcome, Outcome::rejected);
    EXPECT_EQ(dispatched->result.data.at("code"), "task_inputs_changed") << json::to_string(dispatched->result.data);
    EXPECT_EQ(dispatched->inputs_changed, c.invalidates);
    EXPECT_EQ(tool->executions.load(), 0);
  }
}

TEST_F(DispatchTest, ADenialAtTheFirstAuthorizationRunsNoPreflight) {
  policy->decisions["edit"] = {PolicyDecision::denied("Task permission denied")};
  // This objection would give `file_locked` if the preflight ran; the denial must win, and a
  // single authorization shows that the second one was not reached either.
  tool->on_preflight = [](const Invocation&) -> Result<std::optional<ToolResult>> {
    return std::optional<ToolResult>(rejected_result("file_locked", "Close the file first."));
  };
  auto result = dispatch(call());
  EXPECT_EQ(refusal(result), refused("tool_denied", "Task permission denied"));
  EXPECT_EQ(tool->preflights.load(), 0);
  EXPECT_EQ(policy->authorized.size(), 1u);
}

// The token is looked at before anything else: not even the skill watch, otherwise the first
// journal entry, takes place.
TEST_F(DispatchTest, ACancelledRunCallsNoPort) {
  token.cancel();
  auto result = dispatch(call());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Run cancelled");
  EXPECT_TRUE(journal->log().empty());
  EXPECT_TRUE(host->log.empty());
}

TEST_F(DispatchTest, ASuccessfulCallAndWhatItTouches) {
  // A step already in the journal for this invocation. The dispatch reads it after the tool has
  // run and adds it to the result: its recorded result says `executed` is true, so
  // `executed_steps` becomes 1.
  journal->steps["inv-1"] = {
      ports::StepRecord{0, "s0", json::Object{{"kind", "click"}}, "recorded",
                        json::parse(R"({"outcome":"succeeded","result":{"executed":true}})").value()}};
  auto result = dispatch(call());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->outcome, Outcome::succeeded);
  EXPECT_EQ(result->data.at("executed_steps"), 1);
  EXPECT_EQ(result->data.at("steps").at(0).at("state"), "recorded");
  EXPECT_FALSE(result->execution);  // the dispatch leaves the execution record to its caller
  EXPECT_EQ(tool->preflights.load(), 1);
  EXPECT_EQ(host->admissions_held.load(), 0);  // released when the dispatch ended
  EXPECT_EQ(agent->locks()->holders("files"), 0u);
  // The pending inputs are looked at in two rounds, and the skills are watched at the beginning
  // and once more right before the start, so a change made in between is still noticed.
  const auto log = journal->log();
  // A journal without its own look at the pending inputs answers every kind (after the stop
  // flag), so each is taken as before.
  const std::vector<std::string> expected = {"watch_skills",
                                             "stop_requested",
                                             "take_queued_inputs:steer",
                                             "take_queued_inputs:model",
                                             "take_queued_inputs:grant",
                                             "stop_requested",
                                             "take_queued_inputs:steer",
                                             "take_queued_inputs:model",
                                             "take_queued_inputs:grant",
                                             "watch_skills",
                                             "start_tool",
                                             "read_steps"};
  EXPECT_EQ(log, expected);
  // An allowed call is authorized a second time as well, not just one that waited for approval.
  EXPECT_EQ(policy->authorized, (std::vector<std::string>{"edit", "edit"}));
}

TEST_F(DispatchTest, EngineToolsSkipThePolicyExceptASpawnNamingAnAgent) {
  struct Case {
    const char* id;
    const char* arguments;
    // Whether the policy is consulted at all.
    bool asked;
  };
  const Case cases[] = {
      {"tool_search", "{}", false},         {"conversation_read", "{}", false},
      {"conversation_search", "{}", false}, {"agent_list", "{}", false},
      {"agent_spawn", R"({"task":"x"})", false}, {"agent_spawn", R"({"agent":"writer"})", true},
      {"agent_spawn", R"("agent")", false}, {"read_file", "{}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.arguments);
    policy->authorized.clear();
    // The policy would deny each of these ids, so the decision is a denial exactly when the policy
    // was asked. For `agent_spawn` that takes an object with an "agent" key; the JSON string
    // "agent" does not count.
    policy->decisions[c.id] = {PolicyDecision::denied("no")};
    Invocation inv = call(json::parse(c.arguments).value());
    inv.tool.id = c.id;
    auto decision = fakes::run(runtime, policy_decision(*agent, grant, inv));
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->kind == PolicyDecision::Kind::denied, c.asked);
    EXPECT_EQ(policy->authorized.size(), c.asked ? 1u : 0u);
  }
}

TEST_F(DispatchTest, AuthorizePreflightApprovalAuthorizeAgainInThatOrder) {
  std::vector<std::string> order;
  std::mutex mutex;
  // The hooks are called from the dispatch, on the runtime's threads, so the shared list is
  // guarded.
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  policy->decisions["edit"] = {PolicyDecision::approval_required(), PolicyDecision::approval_required()};
  tool->on_preflight = [&](const Invocation&) -> Result<std::optional<ToolResult>> {
    // The number of authorizations made so far shows where this step falls between the first and
    // the second one.
    note("preflight after " + std::to_string(policy->authorized.size()) + " authorization");
    return std::optional<ToolResult>();
  };
  journal->on_append_event = [&](const std::string&, const std::string& kind) -> Result<void> {
    note(kind + " after " + std::to_string(policy->authorized.size()) + " authorization");
    return ok();
  };
  auto pending = start(call());
  ASSERT_TRUE(time->wait_for_sleepers(1));  // announced, polling
  // The answer names both the invocation and its fingerprint, which ties it to this exact call. It
  // is queued while the dispatch sleeps between two polls, and the advance below lets it look
  // again.
  journal->queue("run-1", "approval",
                 json::Object{{"invocation", "inv-1"}, {"fingerprint", "fingerprint-inv-1"}, {"approved", true}});
  time->advance(50ms);
  auto result = finish(pending);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->outcome, Outcome::succeeded);
  // The second answer "approval required" does not wait again: the call was approved.
  EXPECT_EQ(policy->authorized.size(), 2u);
  EXPECT_EQ(order, (std::vector<std::string>{"preflight after 1 authorization",
                                             "approval.required after 1 authorization"}));
  // The host prepares the approval once, although the policy answered "approval required" twice.
  EXPECT_EQ(std::count(host->log.begin(), host->log.end(), "prepare_approval"), 1);
}

TEST_F(DispatchTest, AStartRefusedForPendingCleanupWaitsForTheEndClaimsAndIsTriedFourTimesAtMost) {
  // Counted on the runtime's threads and read by the test thread while the dispatch is still going
  // on.
  std::atomic<int> starts{0};
  journal->on_start_tool = [&](const Invocation&) -> Result<void> {
    ++starts;
    return invocation::RejectedBeforeDispatch{"resource_cleanup_pending",
                                              "A previous invocation may still affect this resource.", nullptr}
        .error();
  };
  // Clean-ups of other runs, each begun before the one before it ended, on a domain that does not
  // conflict with the call's own "files", so the call reaches its journal start.
  auto& locks = *agent->locks();
  const auto cleanup = fakes::definition("browse", Effect::write, {"browser_isolated"});
  auto end_claim = locks.claim_end({cleanup});
  auto pending = start(call());
  for (int retry = 1; retry <= 3; ++retry) {
    // Refused for the `retry`th time and waiting: no try while the clean-up goes on.
    ASSERT_TRUE(fakes::eventually([&] { return starts.load() == retry && locks.end_waiting() == 1; }));
    EXPECT_EQ(locks.holders("files"), 0u);  // what the call held is let go meanwhile
    EXPECT_EQ(host->admissions_held.load(), 0);
    // The new claim is taken before the assignment releases the old one, so an end claim is
    // outstanding throughout. The dispatch still retries, which shows that it waits for the claims
    // it found, not for those begun later.
    auto next = locks.claim_end({cleanup});
    end_claim = std::move(next);
  }
  auto result = finish(pending);
  ASSERT_TRUE(result);
  // The first try plus three retries. The fourth refusal is returned even though the last claim
  // taken in the loop is still held.
  EXPECT_EQ(starts.load(), 4);
  EXPECT_EQ(result->data.at("code"), "resource_cleanup_pending");
  EXPECT_EQ(tool->executions.load(), 0);
  // Resources are let go after each refused start, so each try asks the host for admission again.
  EXPECT_EQ(std::count(host->log.begin(), host->log.end(), "admit_resources"), 4);
  // The wait is announced once, however many clean-ups it waited for.
  EXPECT_EQ(journal->event_kinds(), (std::vector<std::string>{"tool.waiting"}));
  EXPECT_EQ(json::to_string(journal->events()[0].payload),
            R"({"invocation_id":"inv-1","reason":"resource_cleanup_pending"})");

  // Without an outstanding end claim the refusal is answered at once.
  { auto released = std::move(end_claim); }
  // The claim was released just above, so there is nothing to wait for and the first refusal is
  // final.
  starts = 0;
  auto once = dispatch(call());
  ASSERT_TRUE(once);
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(once->data.at("code"), "resource_cleanup_pending");

  // A clean-up that ends between the refused start and the look at the end claims has released
  // what it held: the start is tried again at once, and runs.
  std::optional<resources::Held> ending(locks.claim_end({cleanup}));
  starts = 0;
  journal->on_start_tool = [&](const Invocation&) -> Result<void> {
    if (++starts > 1) return ok();
    // Releases the clean-up from inside the refused start, before the dispatch can look at the end
    // claims. A dispatch that looked only at claims still outstanding would return the refusal
    // here.
    ending.reset();
    return invocation::RejectedBeforeDispatch{"resource_cleanup_pending",
                                              "A previous invocation may still affect this resource.", nullptr}
        .error();
  };
  auto after = dispatch(call());
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->outcome, Outcome::succeeded);
  EXPECT_EQ(starts.load(), 2);
  // The first execution in this test, since all earlier starts were refused.
  EXPECT_EQ(tool->executions.load(), 1);
}

TEST_F(DispatchTest, BusyDomainsAnnounceOneWaitBeforeTheClaim) {
  // Another definition on the same domain, "files", is enough to block the call.
  auto held = fakes::run(runtime, agent->locks()->claim(fakes::definition("other", Effect::write, {"files"}),
                                                        async::CancellationToken()));
  ASSERT_TRUE(held && *held);
  auto pending = start(call());
  // Once the call is queued for the lock, its announcement must already be in the journal, which
  // the next check relies on.
  ASSERT_TRUE(fakes::eventually([&] { return agent->locks()->waiting() == 1; }));
  EXPECT_EQ(journal->event_kinds(), (std::vector<std::string>{"tool.waiting"}));
  EXPECT_EQ(json::to_string(journal->events()[0].payload), R"({"invocation_id":"inv-1","reason":"resource_busy"})");
  // Releases the domain and lets the waiting call run.
  held->reset();
  auto result = finish(pending);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, Outcome::succeeded);

  auto free = dispatch(call());
  ASSERT_TRUE(free);
  // Still the one event from the first call: a domain that is free causes no announcement.
  EXPECT_EQ(journal->event_kinds().size(), 1u);
}

TEST_F(DispatchTest, CancellationWhileWaitingForLocksOrBetweenRetries) {
  // Held until the test ends, so nothing but the cancellation can end the wait. As the call was
  // never started, it ends in an error and not in a rejected result.
  auto held = fakes::run(runtime, agent->locks()->claim(fakes::definition("other", Effect::write, {"files"}),
                                                        async::CancellationToken()));
  auto pending = start(call());
  ASSERT_TRUE(fakes::eventually([&] { return agent->locks()->waiting() == 1; }));
  token.cancel();
  auto result = finish(pending);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Run cancelled");
  EXPECT_EQ(host->admissions_held.load(), 0);
}

TEST_F(DispatchTest, CancellationAfterTheStartAndDuringTheExecution) {
  // After the journal's start, before the worker: the rejection that says nothing was sent, still
  // with the recorded steps attached.
  journal->on_start_tool = [this](const Invocation&) -> Result<void> {
    // Cancels after the journal has accepted the start and before a worker exists, the one moment
    // for `cancelled_before_dispatch`.
    token.cancel();
    return ok();
  };
  auto before = dispatch(call());
  ASSERT_TRUE(before);
  EXPECT_EQ(before->outcome, Outcome::rejected);
  EXPECT_EQ(json::to_string(before->data),
            R"({"outcome":"rejected","status":"rejected","executed":false,"code":"cancelled_before_dispatch",)"
            R"("reason":"The invocation was cancelled before starting its worker."})");
  // The steps are read for a rejected call too, as the last thing the dispatch asks of the
  // journal.
  EXPECT_EQ(journal->log().back(), "read_steps");
  EXPECT_EQ(tool->executions.load(), 0);

  // During the execution: a worker that does not stop within the grace is unconfirmed.
  journal->on_start_tool = nullptr;
  // The first part cancelled the old token for good.
  token = async::CancellationToken();
  async::Notify release;
  tool->on_execute = [release](Invocation, ports::ExecuteContext) -> async::Task<Result<ToolResult>> {
    // The inner coroutine takes the notify as a parameter, which is copied into its frame. A
    // capture would live in the lambda object, which may be gone when the coroutine resumes.
    return [](async::Notify r) -> async::Task<Result<ToolResult>> {
      co_await r.wait();
      co_return fakes::succeeded();
    }(release);
  };
  const async::Instant t0 = time->now();
  auto pending = start(call());
  ASSERT_TRUE(time->wait_for_sleeper_at(t0 + 1000ms));  // the worker runs under its deadline
  token.cancel();
  // The clock still stands at t0, so a sleeper at t0 + 250 ms is the grace that follows the
  // cancellation.
  ASSERT_TRUE(time->wait_for_sleeper_at(t0 + 250ms));
  // Ends the grace but stays well short of the deadline at 1000 ms, so the result is due to the
  // cancellation and not to the timeout.
  time->advance(250ms);
  auto during = finish(pending);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->outcome, Outcome::uncertain);
  EXPECT_EQ(during->data.at("code"), "tool_cancel_unconfirmed");
  EXPECT_EQ(during->data.at("worker_unconfirmed"), true);
  // Lets the abandoned worker finish; until then it still holds the admission.
  release.notify();
  // The worker keeps the host's admission until it ends.
  EXPECT_TRUE(fakes::eventually([&] { return host->admissions_held.load() == 0; }));
}

// A worker given up on at its deadline may still be at work on its resource: its lock domain and
// the host's admission stay held past the call's result until the worker really ends, and a second
// call on the same domain waits for that.
TEST_F(DispatchTest, AnAbandonedWorkerKeepsItsHoldsUntilItEnds) {
  async::Notify release;
  // Shared with the worker, which is still running after the call has returned.
  auto writes = std::make_shared<std::atomic<int>>(0);
  tool->on_execute = fakes::ignores_cancellation(release, writes);
  const async::Instant t0 = time->now();
  auto pending = start(call());
  // The first advance reaches the deadline at 1000 ms, the second the end of the grace at 1250 ms.
  // Waiting for the second sleeper in between makes sure the grace has begun before time moves on.
  ASSERT_TRUE(time->wait_for_sleeper_at(t0 + 1000ms));
  time->advance(1000ms);
  ASSERT_TRUE(time->wait_for_sleeper_at(t0 + 1250ms));
  time->advance(250ms);
  auto abandoned = finish(pending);  // the caller's share of the holds is gone with it
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(abandoned->data.at("code"), "tool_deadline_exceeded");
  // One share is left, and it belongs to the worker.
  EXPECT_EQ(agent->locks()->holders("files"), 1u);
  EXPECT_EQ(host->admissions_held.load(), 1);

  // Applies to later executions; the first worker is already inside its own coroutine and goes on
  // waiting for `release`.
  tool->on_execute = nullptr;
  auto second = start(call(json::Object(), "inv-2"));
  ASSERT_TRUE(fakes::eventually([&] { return agent->locks()->waiting() == 1; }));
  // The second call has not run: the count is still that of the abandoned worker.
  EXPECT_EQ(tool->executions.load(), 1);

  release.notify();
  auto after = finish(second);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->outcome, Outcome::succeeded);
  EXPECT_EQ(tool->executions.load(), 2);
  EXPECT_EQ(writes->load(), 0);  // the late worker's write was refused at its gate
  // The last holds are let go on the runtime's threads, possibly after the second result has
  // arrived, so the test polls for it.
  EXPECT_TRUE(fakes::eventually([&] { return agent->locks()->holders("files") == 0; }));
  EXPECT_TRUE(fakes::eventually([&] { return host->admissions_held.load() == 0; }));
}

// A call to a tool the turn did not offer is recorded with a placeholder definition; the tool the
// host finds must still be held to its own schema.
TEST_F(DispatchTest, AToolFoundByTheHostIsJudgedByItsOwnDefinition) {
  auto real = fakes::definition("deploy", Effect::write, {"process"}, 5000);
  real.schema = json::parse(R"({"type":"object","properties":{"target":{"type":"string"}},"required":["target"],)"
                            R"("additionalProperties":false})")
                    .value();
  auto found = std::make_shared<fakes::FakeTool>(real);
  host->tools["deploy"] = found;

  agent_types::ToolDefinition placeholder;
  placeholder.id = "deploy";
  placeholder.version = 1;
  // An empty schema accepts any arguments, so a refusal below can come only from the schema of the
  // tool the host found.
  placeholder.schema = json::Object();
  placeholder.effect = Effect::unknown;
  placeholder.timeout_ms = 1000;
  // Allowed by the placeholder but wrong twice for the real schema: "target" is missing and
  // "anything" is not permitted.
  Invocation inv = fakes::invocation(placeholder, json::parse(R"({"anything":true})").value());

  auto refused_call = dispatch(inv);
  ASSERT_TRUE(refused_call);
  EXPECT_EQ(refused_call->data.at("code"), "invalid_arguments");
  EXPECT_EQ(found->executions.load(), 0);

  // Same invocation with its fingerprint untouched; only the arguments now fit the real schema.
  inv.arguments = json::parse(R"({"target":"staging"})").value();
  auto ran = dispatch(inv);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->outcome, Outcome::succeeded) << json::to_string(ran->data);
  EXPECT_EQ(found->executions.load(), 1);
  // One entry, from the second call: arguments are judged before the journal's start, so the
  // refused call left none.
  ASSERT_EQ(journal->started_tools.size(), 1u);
  // The start is recorded with the definition of the tool that ran and not with the placeholder,
  // while the fingerprint remains the invocation's own.
  EXPECT_EQ(journal->started_tools[0].tool, real);
  EXPECT_EQ(journal->started_tools[0].fingerprint, inv.fingerprint);
}

TEST_F(DispatchTest, ToolCatalog) {
  struct Case {
    const char* name;
    std::optional<ports::AgentLimits> limits;
    std::optional<ports::AgentLink> link;
    std::vector<std::string> ids;
  };
  // At depth 1 with a limit of 1 a helper gets no agent tools. A fork and a conversation at the
  // same depth keep them, so the depth alone does not decide.
  ports::AgentLink helper;
  helper.child_session = "session-1";
  helper.kind = agent_types::agents::AgentKind::helper;
  helper.depth = 1;
  ports::AgentLink fork = helper;
  fork.fork = true;
  ports::AgentLink conversation = helper;
  conversation.kind = agent_types::agents::AgentKind::conversation;
  // The first value is the maximum depth that the helper row reaches.
  const ports::AgentLimits depth1{1, 20, true, false};
  const std::vector<Case> cases = {
      {"no limits", std::nullopt, std::nullopt, {"edit"}},
      {"top-level run", depth1, std::nullopt, {"edit", "agent_spawn", "agent_list"}},
      {"helper at the maximum depth", depth1, helper, {"edit"}},
      {"forked helper", depth1, fork, {"edit", "agent_spawn", "agent_list"}},
      {"conversation child", depth1, conversation, {"edit", "agent_spawn", "agent_list", "agent_notify"}},
      {"conversation child without limits", std::nullopt, conversation, {"edit", "agent_notify"}},
  };
  // The services only supply the definitions; the catalog decides from the limits and the link
  // which of them the run gets. `agent_notify` depends on the conversation link and is offered
  // even without limits.
  services.agent_definitions = [] {
    return std::vector<agent_types::ToolDefinition>{fakes::definition("agent_spawn"), fakes::definition("agent_list")};
  };
  services.notify_definition = [] { return std::optional(fakes::definition("agent_notify")); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->limits = c.limits;
    journal->links.clear();
    // Filed under the child session, which is how the run finds its own link.
    if (c.link) journal->links[c.link->child_session] = *c.link;
    auto catalog = fakes::run(runtime, run_tool_catalog(*agent, services, run, settings, grant));
    ASSERT_TRUE(catalog);
    std::vector<std::string> ids;
    for (const auto& d : *catalog) ids.push_back(d.id);
    // Compares the order as well: the agent's own tools come first, then the agent tools, then
    // `agent_notify`.
    EXPECT_EQ(ids, c.ids);
  }
  // The last row left a conversation link in place, so `agent_notify` at least would be offered;
  // without tool capability the whole catalog is empty.
  settings.supports_tools = false;
  auto none = fakes::run(runtime, run_tool_catalog(*agent, services, run, settings, grant));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(DispatchTest, ToolSearchRunsOverTheRunsCatalog) {
  auto search = std::make_shared<fakes::FakeTool>(fakes::definition("tool_search", Effect::read, {}, 1000));
  std::vector<std::string> seen;
  // The search tool is made for the call from the catalog passed in. It is not among the agent's
  // registered tools, so the service is the only source of it.
  services.tool_search = [&](std::vector<agent_types::ToolDefinition> catalog,
                             std::optional<std::uint32_t>) -> Result<std::shared_ptr<ports::Tool>> {
    for (const auto& d : catalog) seen.push_back(d.id);
    return std::shared_ptr<ports::Tool>(search);
  };
  Invocation inv = fakes::invocation(search->definition());
  auto result = dispatch(inv);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(search->executions.load(), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"edit"}));
  // As an engine tool, the search runs without either of the two authorizations.
  EXPECT_TRUE(policy->authorized.empty());
}

}  // namespace
}  // namespace kovra::agent_core::engine
