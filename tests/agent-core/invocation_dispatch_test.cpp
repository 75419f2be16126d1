#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "fakes.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_core/invocation_dispatch.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/runtime.hpp"

namespace kovra::agent_core::invocation {
namespace {

using namespace std::chrono_literals;
using agent_types::Effect;
using agent_types::Invocation;
using ports::PolicyDecision;

class Hooks final : public DispatchHooks {
 public:
  async::Task<Result<std::optional<ToolResult>>> begin(Invocation) override {
    ++begins;
    co_return early;
  }
  async::Task<Result<void>> before_execution(Invocation) override {
    if (refuse_before_execution) co_return *refuse_before_execution;
    co_return ok();
  }
  async::Task<Result<std::vector<json::Value>>> steps(std::string) override { co_return step_evidence; }
  async::Task<Result<void>> record(Invocation, ToolResult result) override {
    std::lock_guard lock(mutex);
    recorded.push_back(std::move(result));
    co_return ok();
  }

  std::optional<ToolResult> early;
  std::optional<Error> refuse_before_execution;
  std::vector<json::Value> step_evidence;
  std::atomic<int> begins{0};
  std::mutex mutex;
  std::vector<ToolResult> recorded;
};

// Answers with `answer` once `decide` is notified; counts how often it was asked.
class Gate final : public ReviewGate {
 public:
  async::Task<Result<bool>> review(Invocation, std::string reason, async::CancellationToken) override {
    reasons.push_back(reason);
    ++asked;
    if (wait) co_await decide.wait();
    co_return answer;
  }
  bool answer = true;
  bool wait = false;
  async::Notify decide;
  std::atomic<int> asked{0};
  std::vector<std::string> reasons;
};

class CheckBeforeDispatchTest : public ::testing::Test {
 protected:
  async::Runtime runtime{async::RuntimeOptions{.threads = 4}};
  std::shared_ptr<async::ManualClock> time = std::make_shared<async::ManualClock>();
  std::shared_ptr<fakes::FakeTool> tool =
      std::make_shared<fakes::FakeTool>(fakes::definition("edit", Effect::write, {"files"}, 1000));
  std::shared_ptr<fakes::FakePolicy> policy = std::make_shared<fakes::FakePolicy>();
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  agent_types::Grant grant = fakes::run_record().input.grant;  // revision 1, as the invocations
  async::CancellationToken token;
  std::shared_ptr<CallClock> outer;

  DispatchCollaborators collaborators() { return {tool, policy, hooks, gate, time, outer}; }

  async::JoinHandle<Result<ToolResult>> start(Invocation inv) {
    return async::spawn(runtime.executor(), check_before_dispatch(collaborators(), grant, token, std::move(inv)));
  }
  Result<ToolResult> dispatch(Invocation inv) {
    return fakes::run(runtime, check_before_dispatch(collaborators(), grant, token, std::move(inv)));
  }
  Invocation call(json::Value arguments = json::Object()) {
    return fakes::invocation(tool->definition(), std::move(arguments));
  }
};

TEST_F(CheckBeforeDispatchTest, ChangedGrantOrContractFailsBeforeAnythingIsAsked) {
  struct Case {
    const char* name;
    void (*edit)(Invocation&);
    const char* message;
  };
  const Case cases[] = {
      {"grant moved", [](Invocation& i) { i.grant_revision = 2; }, "tool_grant_changed"},
      {"deadline changed", [](Invocation& i) { i.tool.timeout_ms = 2000; }, "tool_contract_changed"},
      {"description changed", [](Invocation& i) { i.tool.description = "other"; }, "tool_contract_changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Invocation inv = call();
    c.edit(inv);
    auto result = dispatch(inv);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
  }
  EXPECT_EQ(tool->preflights.load(), 0);
  EXPECT_EQ(tool->executions.load(), 0);
  EXPECT_TRUE(policy->authorized.empty());
  EXPECT_TRUE(hooks->recorded.empty());
}

TEST_F(CheckBeforeDispatchTest, InvalidArgumentsAreRecordedWithoutAskingThePolicy) {
  auto strict = fakes::definition("edit", Effect::write, {"files"}, 1000);
  strict.schema = json::parse(R"({"type":"object","required":["path"]})").value();
  tool = std::make_shared<fakes::FakeTool>(strict);
  auto result = dispatch(call());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, Outcome::rejected);
  EXPECT_EQ(result->data.at("code"), "invalid_arguments");
  ASSERT_TRUE(result->execution);
  EXPECT_EQ(result->execution->dispatch, Dispatch::not_sent);
  EXPECT_TRUE(policy->authorized.empty());
  ASSERT_EQ(hooks->recorded.size(), 1u);
  EXPECT_EQ(hooks->recorded[0], *result);

  // A result the caller already holds is used instead, finished but not recorded again.
  hooks->recorded.clear();
  hooks->early = fakes::succeeded(json::Object{{"executed", true}});
  auto early = dispatch(call());
  ASSERT_TRUE(early);
  EXPECT_EQ(early->outcome, Outcome::succeeded);
  EXPECT_EQ(early->execution->dispatch, Dispatch::sent);
  EXPECT_TRUE(hooks->recorded.empty());
}

TEST_F(CheckBeforeDispatchTest, DecisionsAndTheirResults) {
  struct Case {
    const char* name;
    PolicyDecision decision;
    bool approve;
    Outcome outcome;
    const char* data;
    int preflights;
    int executions;
  };
  const Case cases[] = {
      {"allowed", PolicyDecision::allowed(), true, Outcome::succeeded, nullptr, 1, 1},
      {"denied", PolicyDecision::denied("Task permission denied"), true, Outcome::rejected,
       R"({"executed":false,"code":"tool_denied","reason":"Task permission denied"})", 0, 0},
      {"review approved", PolicyDecision::approval_required(), true, Outcome::succeeded, nullptr, 1, 1},
      {"review declined", PolicyDecision::approval_required(), false, Outcome::rejected,
       R"({"executed":false,"code":"tool_not_approved"})", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool = std::make_shared<fakes::FakeTool>(tool->definition());
    policy->decisions["edit"] = {c.decision};
    gate->answer = c.approve;
    auto result = dispatch(call());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->outcome, c.outcome);
    if (c.data != nullptr) {
      EXPECT_EQ(json::to_string(result->data), c.data);
    }
    EXPECT_EQ(tool->preflights.load(), c.preflights);
    EXPECT_EQ(tool->executions.load(), c.executions);
    ASSERT_FALSE(hooks->recorded.empty());
    EXPECT_EQ(hooks->recorded.back(), *result);
  }
  EXPECT_EQ(gate->reasons, (std::vector<std::string>{"permission_review_required", "permission_review_required"}));
}

TEST_F(CheckBeforeDispatchTest, CancellationDuringTheReviewAndAtTheLastMoment) {
  // Cancelled while the person decides: outcome cancelled, with the outer call's clock paused
  // meanwhile.
  policy->decisions["edit"] = {PolicyDecision::approval_required()};
  gate->wait = true;
  outer = start_clock(time, 1s);
  auto pending = start(call());
  ASSERT_TRUE(fakes::eventually([&] { return gate->asked.load() == 1; }));
  EXPECT_EQ(outer->open_pauses(), 1u);
  token.cancel();
  auto result = pending.join_blocking(std::chrono::seconds(30));
  ASSERT_TRUE(result && result->ok() && result->value());
  EXPECT_EQ(result->value()->outcome, Outcome::cancelled);
  EXPECT_EQ(json::to_string(result->value()->data), R"({"executed":false,"code":"cancelled_before_dispatch"})");
  EXPECT_EQ(outer->open_pauses(), 0u);
  gate->decide.notify();

  // Cancelled after the checks, before the worker: the rejection of the last look.
  gate->wait = false;
  policy->decisions["edit"] = {PolicyDecision::allowed()};
  token = async::CancellationToken();
  hooks->refuse_before_execution.reset();
  struct CancelsBeforeExecution final : DispatchHooks {
    Hooks& inner;
    async::CancellationToken token;
    CancelsBeforeExecution(Hooks& h, async::CancellationToken t) : inner(h), token(std::move(t)) {}
    async::Task<Result<std::optional<ToolResult>>> begin(Invocation i) override { return inner.begin(std::move(i)); }
    async::Task<Result<void>> before_execution(Invocation) override {
      token.cancel();
      co_return ok();
    }
    async::Task<Result<std::vector<json::Value>>> steps(std::string id) override { return inner.steps(std::move(id)); }
    async::Task<Result<void>> record(Invocation i, ToolResult r) override { return inner.record(std::move(i), std::move(r)); }
  };
  auto cancelling = std::make_shared<CancelsBeforeExecution>(*hooks, token);
  DispatchCollaborators with_cancel{tool, policy, cancelling, gate, time, nullptr};
  auto last = fakes::run(runtime, check_before_dispatch(with_cancel, grant, token, call()));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->outcome, Outcome::rejected);
  EXPECT_EQ(json::to_string(last->data),
            R"({"outcome":"rejected","status":"rejected","executed":false,"code":"cancelled_before_dispatch",)"
            R"("reason":"The invocation was cancelled before starting its worker."})");
  EXPECT_EQ(tool->executions.load(), 0);
}

TEST_F(CheckBeforeDispatchTest, LastRefusalPoint) {
  hooks->refuse_before_execution =
      RejectedBeforeDispatch{"task_configuration_changed", "Task configuration changed before the action was sent.", nullptr}
          .error();
  auto result = dispatch(call());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data.at("code"), "task_configuration_changed");
  EXPECT_EQ(tool->executions.load(), 0);
  ASSERT_EQ(hooks->recorded.size(), 1u);

  hooks->refuse_before_execution = Error("store_down", "the store is down");
  auto failed = dispatch(call());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "store_down");
  EXPECT_EQ(hooks->recorded.size(), 1u);
}

async::Task<Result<ToolResult>> ignore_token(async::Notify release, ports::ExecuteContext) {
  co_await release.wait();
  co_return fakes::succeeded();
}

TEST_F(CheckBeforeDispatchTest, AWorkerPastItsDeadlineEndsUnconfirmed) {
  async::Notify release;
  tool->on_execute = [release](Invocation, ports::ExecuteContext context) {
    return ignore_token(release, std::move(context));
  };
  const async::Instant t0 = time->now();
  auto pending = start(call());
  ASSERT_TRUE(time->wait_for_sleeper_at(t0 + 1000ms));
  time->advance(1000ms);
  ASSERT_TRUE(time->wait_for_sleeper_at(t0 + 1250ms));
  time->advance(250ms);
  auto result = pending.join_blocking(std::chrono::seconds(30));
  ASSERT_TRUE(result && result->ok() && result->value());
  const ToolResult& r = *result->value();
  EXPECT_EQ(r.outcome, Outcome::uncertain);
  EXPECT_EQ(r.data.at("code"), "tool_deadline_exceeded");
  EXPECT_EQ(r.data.at("worker_unconfirmed"), true);
  ASSERT_TRUE(r.execution);
  EXPECT_EQ(r.execution->dispatch, Dispatch::unknown);
  EXPECT_EQ(r.execution->fault->code, "tool_deadline_exceeded");
  release.notify();
}

TEST_F(CheckBeforeDispatchTest, StepReceiptsAreFoldedIntoTheRecordedResult) {
  hooks->step_evidence = {json::parse(R"({"index":0,"state":"recorded","receipt":{"outcome":"succeeded","result":{"executed":true}}})").value()};
  auto result = dispatch(call(json::parse(R"({"actions":[{},{}]})").value()));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data.at("attempted_steps"), 1);
  EXPECT_EQ(result->data.at("total_steps"), 2);
  ASSERT_TRUE(result->execution);
  EXPECT_EQ(result->execution->dispatch, Dispatch::sent);
  ASSERT_EQ(hooks->recorded.size(), 1u);
  EXPECT_EQ(hooks->recorded[0], *result);

  hooks->step_evidence = {json::parse(R"({"index":3})").value()};
  auto broken = dispatch(call());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Step evidence out of order");
}

}  // namespace
}  // namespace kovra::agent_core::invocation
