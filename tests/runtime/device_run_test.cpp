// Delegated device calls: the device resource table and its wait, and the checks around one call
// (grant and contract, the policy, the remote party's review, the journal's admission and the
// worker's deadline and stop grace) with tools that sleep, ignore their token or wait for review,
// on a manual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "agent-core/fakes.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/device_tools/device_tools_state.hpp"
#include "kovra/runtime/device_tools/invocation_checks.hpp"
#include "kovra/runtime/services/device_resources.hpp"

namespace kovra::runtime::device_tools {
namespace {

using namespace std::chrono_literals;
using agent_core::Outcome;
using agent_core::ToolResult;
using agent_core::ports::PolicyDecision;
using services::AdmissionKey;
using services::DeviceResources;
namespace fakes = agent_core::fakes;

// ---- running invocations ----

// A cancel reaches a call only while it runs: one for an id that is not running changes nothing,
// also for a call that registers under that id later.
TEST(DeviceInvocations, ACancelReachesOnlyARunningCall) {
  DeviceToolsState state;
  cancel_invocation(state, "early");
  async::CancellationToken early;
  ASSERT_TRUE(register_invocation(state, "early", RunningInvocation{"cr1", early}));
  EXPECT_FALSE(early.is_cancelled());
  EXPECT_FALSE(register_invocation(state, "early", RunningInvocation{"cr1", async::CancellationToken()}));
  cancel_invocation(state, "early");
  EXPECT_TRUE(early.is_cancelled());
}

// ---- the resource table ----

TEST(DeviceResourceClaims, AllOrNothingCountedPerOwner) {
  auto table = std::make_shared<DeviceResources>();
  auto held = table->try_claim("cloud:cr1", {AdmissionKey::display()});
  ASSERT_TRUE(held.claim);

  // The device clean-up asks for the display and the dedicated browser: refused on the display,
  // naming its holder, and the browser stays free.
  auto cleanup = table->try_claim("cleanup:all", {AdmissionKey::display(), AdmissionKey::browser("dedicated")});
  ASSERT_FALSE(cleanup.claim);
  EXPECT_EQ(cleanup.conflict->text(), "display");
  EXPECT_EQ(cleanup.holder, "cloud:cr1");
  EXPECT_FALSE(table->holder(AdmissionKey::browser("dedicated")));

  // One owner twice, and one key listed twice: each count goes back with its claim.
  auto twice = table->try_claim("cloud:cr1", {AdmissionKey::display(), AdmissionKey::display()});
  ASSERT_TRUE(twice.claim);
  held.claim.reset();
  EXPECT_EQ(table->holder(AdmissionKey::display()), "cloud:cr1");
  twice.claim.reset();
  EXPECT_FALSE(table->holder(AdmissionKey::display()));

  // An empty claim records nothing and its end wakes nobody.
  auto listener = table->listen();
  table->try_claim("cloud:cr2", {}).claim.reset();
  async::Runtime runtime{async::RuntimeOptions{.threads = 1}};
  async::CancellationToken stop;
  stop.cancel();
  EXPECT_FALSE(runtime.block_on(listener.wait(stop)));
}

TEST(DeviceResourceClaims, WaitEndsOnReleaseOrCancellation) {
  async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
  auto table = std::make_shared<DeviceResources>();
  const std::vector<AdmissionKey> display{AdmissionKey::display()};

  // A cancelled waiter still wins a free first attempt.
  async::CancellationToken cancelled;
  cancelled.cancel();
  auto free = runtime.block_on(services::wait_for_device(table, cancelled, "cloud:cr2", display));
  ASSERT_TRUE(free);
  free->reset();

  // Blocked by another owner: the release hands it over.
  auto held = table->try_claim("cloud:cr1", display);
  auto waiting = async::spawn(runtime.executor(), services::wait_for_device(table, {}, "cloud:cr2", display));
  ASSERT_FALSE(waiting.join_blocking(50ms));
  held.claim.reset();
  auto joined = waiting.join_blocking(30s);
  ASSERT_TRUE(joined && joined->ok());
  auto claim = std::move(*joined).value();
  ASSERT_TRUE(claim);
  EXPECT_EQ(table->holder(AdmissionKey::display()), "cloud:cr2");
  claim->reset();

  // Cancelled while blocked: the refusal before dispatch, and the table as it was.
  held = table->try_claim("cloud:cr1", display);
  async::CancellationToken token;
  auto stopped = async::spawn(runtime.executor(), services::wait_for_device(table, token, "cloud:cr2", display));
  ASSERT_FALSE(stopped.join_blocking(50ms));
  token.cancel();
  auto ended = stopped.join_blocking(30s);
  ASSERT_TRUE(ended && ended->ok());
  auto refused = std::move(*ended).value();
  ASSERT_FALSE(refused);
  auto rejection = agent_core::invocation::RejectedBeforeDispatch::from(refused.error());
  ASSERT_TRUE(rejection);
  EXPECT_EQ(rejection->code, "cancelled_before_dispatch");
  EXPECT_EQ(rejection->reason, "Cancelled while waiting for the device.");
  EXPECT_EQ(table->holder(AdmissionKey::display()), "cloud:cr1");
}

// ---- the checks around one call ----

// The journal of one call in memory: admission once, dispatch once, one result.
class MemoryJournal final : public CallJournal {
 public:
  async::Task<Result<std::optional<ToolResult>>> admit(agent_types::Invocation) override {
    std::lock_guard guard(lock);
    ++admissions;
    if (stored) co_return stored;
    co_return std::optional<ToolResult>();
  }
  async::Task<Result<void>> dispatch(agent_types::Invocation) override {
    ++dispatches;
    if (refuse_dispatch) co_return refuse_dispatch->error();
    co_return Result<void>{};
  }
  async::Task<Result<void>> finish(agent_types::Invocation, ToolResult result) override {
    std::lock_guard guard(lock);
    if (stored) co_return Error::coded("device_receipt_already_recorded");
    stored = std::move(result);
    co_return Result<void>{};
  }
  async::Task<Result<void>> settle_abandoned(agent_types::Invocation, ToolResult own) override {
    std::lock_guard guard(lock);
    abandoned_settled = std::move(own);
    co_return Result<void>{};
  }
  async::Task<Result<std::vector<agent_core::ports::StepRecord>>> read_steps(std::string) override {
    co_return std::vector<agent_core::ports::StepRecord>();
  }
  async::Task<Result<bool>> request_approval(agent_types::Invocation, std::string reason,
                                             async::CancellationToken cancellation) override {
    {
      std::lock_guard guard(lock);
      reasons.push_back(reason);
    }
    ++reviews;
    // Waits for the test's answer; a cancellation ends the wait with no answer.
    if (!co_await answered.wait(cancellation)) co_return false;
    co_return answer.load();
  }

  std::mutex lock;
  std::optional<ToolResult> stored;
  std::optional<ToolResult> abandoned_settled;  // the worker's own result, once it ended given up on
  std::atomic<int> admissions{0};
  std::atomic<int> dispatches{0};
  std::optional<agent_core::invocation::RejectedBeforeDispatch> refuse_dispatch;
  std::vector<std::string> reasons;
  std::atomic<int> reviews{0};
  async::Notify answered;
  std::atomic<bool> answer{false};
};

class FixedPolicy final : public agent_core::ports::PolicyProvider {
 public:
  explicit FixedPolicy(PolicyDecision decision) : decision_(std::move(decision)) {}
  std::uint64_t revision() const override { return 0; }
  agent_core::ports::Task<Result<PolicyDecision>> authorize_invocation(agent_types::Grant,
                                                                       agent_types::Invocation) override {
    co_return decision_;
  }
  agent_core::ports::Task<Result<PolicyDecision>> authorize(agent_types::ToolDefinition, agent_types::Grant) override {
    co_return decision_;
  }
  json::Value describe(const agent_types::Grant&) const override { return nullptr; }

 private:
  PolicyDecision decision_;
};

struct CheckWorld {
  async::Runtime runtime{async::RuntimeOptions{.threads = 4}};
  std::shared_ptr<async::ManualClock> time = std::make_shared<async::ManualClock>();
  const async::Instant t0 = time->now();
  std::shared_ptr<fakes::FakeTool> tool =
      std::make_shared<fakes::FakeTool>(fakes::definition("exec", agent_types::Effect::write, {"files"}, 1000));
  std::shared_ptr<MemoryJournal> journal = std::make_shared<MemoryJournal>();
  async::CancellationToken token;

  CallChecks checks(PolicyDecision decision = PolicyDecision::allowed()) {
    agent_types::Grant grant;
    grant.revision = 3;
    auto call = fakes::invocation(tool->definition());
    call.grant_revision = 3;
    return CallChecks{tool, std::make_shared<FixedPolicy>(decision), journal, grant, token, call, time, {}, {}};
  }

  async::JoinHandle<Result<ToolResult>> start(CallChecks c) {
    return async::spawn(runtime.executor(), check_before_dispatch(std::move(c)));
  }

  static Result<ToolResult> finish(async::JoinHandle<Result<ToolResult>>& call) {
    auto joined = call.join_blocking(30s);
    if (!joined || !joined->ok()) {
      ADD_FAILURE() << "call did not end";
      std::abort();
    }
    return std::move(*joined).value();
  }
};

std::string code_of(const ToolResult& result) {
  const auto* data = result.data.if_object();
  const auto* code = data != nullptr ? data->if_contains("code") : nullptr;
  return code != nullptr && code->is_string() ? std::string(code->as_string()) : std::string();
}

TEST(DelegatedChecks, RefusalsBeforeTheToolRuns) {
  struct Case {
    const char* name;
    std::function<void(CheckWorld&, CallChecks&)> arrange;
    std::string error;       // the run fails with this code, or
    std::string code;        // ends with a recorded result of this code
    int admissions;
  };
  const Case cases[] = {
      {"older grant revision", [](CheckWorld&, CallChecks& c) { c.invocation.grant_revision = 2; },
       "tool_grant_changed", "", 0},
      {"definition differs in its description",
       [](CheckWorld&, CallChecks& c) { c.invocation.tool.description = "something else"; }, "tool_contract_changed",
       "", 0},
      {"denied by the policy",
       [](CheckWorld&, CallChecks& c) { c.policy = std::make_shared<FixedPolicy>(PolicyDecision::denied("no")); }, "",
       "tool_denied", 1},
      {"cancelled before dispatch", [](CheckWorld& w, CallChecks&) { w.token.cancel(); }, "",
       "cancelled_before_dispatch", 1},
      {"refused by the journal's dispatch",
       [](CheckWorld& w, CallChecks&) {
         w.journal->refuse_dispatch = agent_core::invocation::RejectedBeforeDispatch{
             "tool_scope_changed", "The delegated invocation lost its scope before dispatch.", nullptr};
       },
       "", "tool_scope_changed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckWorld world;
    auto checks = world.checks();
    c.arrange(world, checks);
    auto call = world.start(std::move(checks));
    auto result = CheckWorld::finish(call);
    EXPECT_EQ(world.tool->executions.load(), 0);
    EXPECT_EQ(world.journal->admissions.load(), c.admissions);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, c.error);
      EXPECT_FALSE(world.journal->stored);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(code_of(*result), c.code);
    ASSERT_TRUE(world.journal->stored);
    EXPECT_EQ(*world.journal->stored, *result);
  }
}

TEST(DelegatedChecks, ARepeatIsAnsweredFromTheJournal) {
  CheckWorld world;
  world.journal->stored = fakes::succeeded(json::Object{{"from", "record"}});
  auto call = world.start(world.checks());
  auto result = CheckWorld::finish(call);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->data.at("from"), "record");
  EXPECT_EQ(world.tool->executions.load(), 0);
  EXPECT_EQ(world.journal->dispatches.load(), 0);
}

TEST(DelegatedChecks, StopGraceAfterCancellationAndDeadline) {
  // Honours its token within the grace: the tool's own outcome stands.
  {
    CheckWorld world;
    world.tool->on_execute = fakes::sleeps(world.time, 10s);
    auto call = world.start(world.checks());
    ASSERT_TRUE(world.time->wait_for_sleeper_at(world.t0 + 10s));
    world.token.cancel();
    auto result = CheckWorld::finish(call);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_NE(code_of(*result), "tool_cancel_unconfirmed");
    EXPECT_EQ(world.journal->stored, *result);
    EXPECT_FALSE(world.journal->abandoned_settled);
  }
  // Ignores its token: given up 250 ms after the cancellation, and not before. What the call holds
  // is settled by the tool's own answer once it ends; the recorded result stays unconfirmed.
  {
    CheckWorld world;
    async::Notify release;
    world.tool->on_execute = fakes::ignores_cancellation(release, std::make_shared<std::atomic<int>>(0));
    auto call = world.start(world.checks());
    ASSERT_TRUE(world.time->wait_for_sleeper_at(world.t0 + 1000ms));  // the call's deadline
    world.token.cancel();
    ASSERT_TRUE(world.time->wait_for_sleeper_at(world.t0 + 250ms));
    world.time->advance(249ms);
    EXPECT_FALSE(call.join_blocking(20ms));
    world.time->advance(1ms);
    auto result = CheckWorld::finish(call);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(code_of(*result), "tool_cancel_unconfirmed");
    EXPECT_EQ(result->outcome, Outcome::uncertain);
    EXPECT_EQ(world.journal->stored, *result);
    EXPECT_FALSE(world.journal->abandoned_settled);
    release.notify();
    ASSERT_TRUE(fakes::eventually([&] {
      std::lock_guard guard(world.journal->lock);
      return world.journal->abandoned_settled.has_value();
    }));
    EXPECT_EQ(world.journal->abandoned_settled->outcome, Outcome::succeeded);
    EXPECT_EQ(world.journal->abandoned_settled->data.at("late"), true);
    EXPECT_EQ(world.journal->stored, *result);
  }
  // Outlives its `timeout_ms`: given up 250 ms after the deadline.
  {
    CheckWorld world;
    async::Notify release;
    world.tool->on_execute = fakes::ignores_cancellation(release, std::make_shared<std::atomic<int>>(0));
    auto call = world.start(world.checks());
    ASSERT_TRUE(world.time->wait_for_sleeper_at(world.t0 + 1000ms));
    world.time->advance(1000ms);
    ASSERT_TRUE(world.time->wait_for_sleeper_at(world.t0 + 1250ms));
    world.time->advance(249ms);
    EXPECT_FALSE(call.join_blocking(20ms));
    world.time->advance(1ms);
    auto result = CheckWorld::finish(call);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(code_of(*result), "tool_deadline_exceeded");
    release.notify();
  }
  // The invocation expires before the definition's time is up: its expiry is the call's deadline,
  // and the expiry's firing of the checks' token does not turn it into an unconfirmed stop.
  {
    CheckWorld world;
    async::Notify release;
    world.tool->on_execute = fakes::ignores_cancellation(release, std::make_shared<std::atomic<int>>(0));
    auto checks = world.checks();
    const async::CancellationToken requests;
    checks.cancellation = requests.child();
    checks.execution_cancellation = requests;
    checks.expires_at = world.t0 + 500ms;
    auto expiry = world.time->schedule(world.t0 + 500ms, [token = checks.cancellation] { token.cancel(); });
    auto call = world.start(std::move(checks));
    ASSERT_TRUE(world.time->wait_for_sleeper_at(world.t0 + 500ms));
    ASSERT_TRUE(fakes::eventually([&] { return world.tool->executions.load() == 1; }));
    world.time->advance(500ms);
    ASSERT_TRUE(world.time->wait_for_sleeper_at(world.t0 + 750ms));
    world.time->advance(250ms);
    auto result = CheckWorld::finish(call);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(code_of(*result), "tool_deadline_exceeded");
    release.notify();
  }
}

TEST(DelegatedChecks, ReviewedCallsRunOnlyOnAYes) {
  struct Case {
    const char* name;
    std::function<void(CheckWorld&)> decide;
    int executions;
    std::string code;
  };
  const Case cases[] = {
      {"approved",
       [](CheckWorld& w) {
         w.journal->answer = true;
         w.journal->answered.notify();
       },
       1, ""},
      {"declined", [](CheckWorld& w) { w.journal->answered.notify(); }, 0, "tool_not_approved"},
      {"cancelled while waiting", [](CheckWorld& w) { w.token.cancel(); }, 0, "cancelled_before_dispatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckWorld world;
    auto call = world.start(world.checks(PolicyDecision::approval_required()));
    ASSERT_TRUE(fakes::eventually([&] { return world.journal->reviews.load() == 1; }));
    EXPECT_EQ(world.tool->executions.load(), 0);
    c.decide(world);
    auto result = CheckWorld::finish(call);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(world.journal->reasons, std::vector<std::string>{"permission_review_required"});
    EXPECT_EQ(world.tool->executions.load(), c.executions);
    EXPECT_EQ(code_of(*result), c.code);
    EXPECT_EQ(world.journal->dispatches.load(), c.executions);
    EXPECT_EQ(world.journal->stored, *result);
  }
}

}  // namespace
}  // namespace kovra::runtime::device_tools
