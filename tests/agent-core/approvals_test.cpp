/*
 * Drives dispatch_invocation for one "edit" tool, whose policy normally asks for approval, and
 * checks each way the wait for an answer can end. A dispatch polls the fake journal for answers
 * queued under a run id and sleeps on a manual clock between polls, so time moves only when a test
 * advances it by 50 ms. Tests either spawn the dispatch and step it poll by poll, or queue
 * everything first and run it straight through. They then read the result, the number of tool
 * executions and the journal's events. A poll has to be asleep before the clock is moved, or the
 * steps no longer match the polls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes.hpp"
#include "kovra/agent_core/approvals.hpp"
#include "kovra/agent_core/dispatch.hpp"
#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/recovery.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/runtime.hpp"

namespace kovra::agent_core::engine {
namespace {

using namespace std::chrono_literals;
using agent_types::Effect;
using agent_types::Invocation;
using ports::PolicyDecision;

// Dispatches of a tool whose policy always asks for approval.
class ApprovalTest : public ::testing::Test {
 protected:
  async::Runtime runtime{async::RuntimeOptions{.threads = 4}};
  std::shared_ptr<async::ManualClock> time = std::make_shared<async::ManualClock>();
  std::shared_ptr<fakes::FakeJournal> journal = std::make_shared<fakes::FakeJournal>();
  std::shared_ptr<fakes::FakePolicy> policy = std::make_shared<fakes::FakePolicy>();
  std::shared_ptr<fakes::FakeHost> host = std::make_shared<fakes::FakeHost>();
  std::shared_ptr<fakes::FakeTool> tool =
      std::make_shared<fakes::FakeTool>(fakes::definition("edit", Effect::write, {"files"}, 1000));
  ports::RunRecord run = fakes::run_record();
  // The dispatch works on these two members and not on the copies inside run: after a queued model
  // or grant change, the tests read the new value here.
  Settings settings = run.input.settings;
  Grant grant = run.input.grant;
  async::CancellationToken token;
  // Passing the manual clock makes the approval polls sleep on it instead of on real time.
  DispatchServices services{time, {}, {}, {}, {}};
  std::optional<Agent> agent;
  // Members are initialized in the order they are declared, so this has to stay below tool, whose
  // definition it reads.
  const Invocation inv = fakes::invocation(tool->definition());

  // One test calls this again by hand after replacing the journal, because the agent keeps the
  // journal it was created with.
  void SetUp() override {
    auto made = Agent::create(journal, std::make_shared<fakes::FakeModel>(), policy, {tool});
    ASSERT_TRUE(made);
    agent.emplace(std::move(*made));
    agent->set_host(host);
    policy->decisions["edit"] = {PolicyDecision::approval_required()};
  }

  // Returns while the dispatch is still running on the runtime's threads. Join the handle before
  // reading settings or grant, since the dispatch may change them until it ends.
  async::JoinHandle<Result<ToolResult>> start() {
    return async::spawn(runtime.executor(),
                        fakes::result_of(dispatch_invocation(*agent, services, run, inv, settings, grant, token)));
  }

  // Without a result there is nothing to return, and carrying on would destroy the fixture while
  // the dispatch still uses it, so the process is ended instead.
  Result<ToolResult> finish(async::JoinHandle<Result<ToolResult>>& handle) {
    auto joined = handle.join_blocking(std::chrono::seconds(30));
    if (!joined || !joined->ok()) {
      ADD_FAILURE() << "dispatch did not end";
      std::abort();
    }
    return std::move(*joined).value();
  }

  // Lets the poll that is sleeping now run once more.
  void next_poll() {
    // Waiting first ensures that the advance wakes a poll that is already asleep. A failed ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_TRUE(time->wait_for_sleepers(1));
    time->advance(50ms);
  }

  // Lets the polls run until the dispatch ends.
  Result<ToolResult> poll_to_end(async::JoinHandle<Result<ToolResult>>& handle) {
    for (;;) {
      // After an advance the dispatch may end or go back to sleep, so the loop waits for either
      // before it decides. This lets a test queue an answer without knowing how many polls it will
      // take.
      EXPECT_TRUE(fakes::eventually([&] { return handle.finished() || time->sleepers() == 1; }));
      if (handle.finished()) return finish(handle);
      time->advance(50ms);
    }
  }

  // approved is a JSON value and not a bool so that a test can queue answers of the wrong type.
  // The default fingerprint is the one that matches the fixture's invocation.
  void answer(json::Value approved, std::string fingerprint = "fingerprint-inv-1") {
    journal->queue("run-1", "approval",
                   json::Object{{"invocation", "inv-1"}, {"fingerprint", fingerprint}, {"approved", approved}});
  }

  // The link is stored in the current journal, so after a journal is replaced this has to be
  // called again.
  void make_helper() {
    ports::AgentLink link;
    link.child_session = "session-1";
    link.parent_session = "parent-session";
    link.parent_run = "parent-run";
    link.name = "researcher";
    link.kind = agent_types::agents::AgentKind::helper;
    link.depth = 1;
    journal->links["session-1"] = link;
  }

  // Keeps only the run id and kind, in journal order, so one comparison checks what was announced,
  // to which run and in what sequence.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : journal->events()) out.emplace_back(e.run_id, e.kind);
    return out;
  }
};

TEST_F(ApprovalTest, AnotherFingerprintIsConsumedAndIgnored) {
  // Queued before the start so that the very first poll finds it.
  answer(true, "fingerprint-of-an-older-call");
  auto pending = start();
  ASSERT_TRUE(time->wait_for_sleepers(1));
  EXPECT_EQ(tool->executions.load(), 0);
  // The stale answer was taken out of the queue; the announcement went out once.
  EXPECT_TRUE(fakes::run(runtime, journal->take_queued_inputs("run-1", "approval"))->empty());
  // Two more polls pass without an answer. The single event expected below shows that polling
  // again does not announce again.
  next_poll();
  next_poll();
  answer(true);
  auto result = poll_to_end(pending);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->outcome, Outcome::succeeded);
  EXPECT_EQ(tool->executions.load(), 1);
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"run-1", "approval.required"}}));
  EXPECT_EQ(journal->events()[0].payload, inv.to_value().as_object());
}

TEST_F(ApprovalTest, AnythingButTheBooleanTrueDeclines) {
  // The string "true", the number 1 and null are all refused like false, so a malformed answer can
  // never run the tool. Each answer is queued before its dispatch, which therefore ends without
  // the clock being moved.
  for (const json::Value& approved : {json::Value(false), json::Value("true"), json::Value(1), json::Value()}) {
    SCOPED_TRACE(json::to_string(approved));
    answer(approved);
    auto result =
        fakes::run(runtime, fakes::result_of(dispatch_invocation(*agent, services, run, inv, settings, grant, token)));
    ASSERT_TRUE(result);
    EXPECT_EQ(json::to_string(result->data),
              R"({"executed":false,"code":"tool_not_approved","reason":"Approval declined"})");
  }
  EXPECT_EQ(tool->executions.load(), 0);
}

TEST_F(ApprovalTest, AHelperReportsToItsParentAndARunThatIsNoChildDoesNot) {
  struct Case {
    bool helper;
    std::vector<std::pair<std::string, std::string>> events;
  };
  const Case cases[] = {
      {false, {{"run-1", "approval.required"}}},
      {true,
       {{"run-1", "approval.required"},
        {"parent-run", "agent.approval_required"},
        {"parent-run", "agent.approval_resolved"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper ? "helper" : "no child");
    // Events pile up in a journal, so each row gets a new one. The order matters: the agent has to
    // be rebuilt on the new journal, and the helper link has to be written into that same journal.
    journal = std::make_shared<fakes::FakeJournal>();
    SetUp();
    if (c.helper) make_helper();
    auto pending = start();
    next_poll();
    answer(true);
    auto result = poll_to_end(pending);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, Outcome::succeeded);
    EXPECT_EQ(events(), c.events);
    if (c.helper) {
      const auto all = journal->events();
      // The parent's copy is the invocation's own fields followed by three that identify the
      // child. Both sides are compared as text, so the order in which the fields are added counts.
      json::Object required = inv.to_value().as_object();
      required["child_session"] = "session-1";
      required["name"] = "researcher";
      required["child_run"] = "run-1";
      EXPECT_EQ(json::to_string(all[1].payload), json::to_string(required));
      EXPECT_EQ(json::to_string(all[2].payload),
                R"({"invocation_id":"inv-1","resolution":"approved","child_session":"session-1","name":"researcher",)"
                R"("child_run":"run-1"})");
    }
  }
}

TEST_F(ApprovalTest, ARunThatParksItsReviewsAnnouncesAndParksWithoutSleeping) {
  run.input.park_reviews = true;
  make_helper();
  auto result =
      fakes::run(runtime, fakes::result_of(dispatch_invocation(*agent, services, run, inv, settings, grant, token)));
  // Parking comes back as an error and not as a tool result; is_review_parked is how a caller
  // tells it from a real failure.
  ASSERT_FALSE(result);
  EXPECT_TRUE(recovery::is_review_parked(result.error()));
  // No resolved event follows, since the question is still open when the dispatch returns.
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"run-1", "approval.required"},
                                                                        {"parent-run", "agent.approval_required"}}));
  // A parked call leaves nothing behind: no sleeping poll, no admission held and no resources
  // asked for.
  EXPECT_EQ(time->sleepers(), 0u);
  EXPECT_EQ(host->admissions_held.load(), 0);
  EXPECT_EQ(std::count(host->log.begin(), host->log.end(), "admit_resources"), 0);
}

TEST_F(ApprovalTest, AModelChangeWithdrawsThePendingApproval) {
  make_helper();
  auto pending = start();
  // Waiting for the first sleep puts the model change after the approval was announced, so it is
  // the wait that has to notice it.
  ASSERT_TRUE(time->wait_for_sleepers(1));
  auto next = settings;
  next.model = "other-model";
  journal->queue("run-1", "model", next.to_value());
  next_poll();
  auto result = finish(pending);
  ASSERT_TRUE(result);
  EXPECT_EQ(
      json::to_string(result->data),
      R"({"executed":false,"code":"task_inputs_changed","reason":"Approval invalidated by changed task inputs"})");
  // The call is refused, yet the new model has already been taken over into the dispatch's
  // settings.
  EXPECT_EQ(settings.model, "other-model");
  const auto all = journal->events();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].kind, "agent.approval_resolved");
  EXPECT_EQ(all[2].payload.at("resolution"), "withdrawn");
}

// The host answers a question that a grant change expired with a refusal. The grant is committed
// first, but it can land after the poll looked for task inputs and before it takes the answers:
// the refusal is then the change's.
TEST_F(ApprovalTest, ARefusalThatFollowsAGrantChangeWithdrawsTheApproval) {
  auto pending = start();
  ASSERT_TRUE(time->wait_for_sleepers(1));
  auto changed = grant;
  changed.revision = grant.revision + 1;
  bool landed = false;
  journal->on_take_queued_inputs = [&](const std::string&, const std::string& kind) {
    // The exchange is reached only for the "approval" kind, so looks at other inputs do not use up
    // the single shot. The first approval look finds landed false and queues the grant and the
    // refusal; later ones return here.
    if (kind != "approval" || std::exchange(landed, true)) return;
    journal->queue("run-1", "grant", changed.to_value());
    answer(false);
  };
  next_poll();
  auto result = finish(pending);
  ASSERT_TRUE(result);
  EXPECT_EQ(
      json::to_string(result->data),
      R"({"executed":false,"code":"task_inputs_changed","reason":"Approval invalidated by changed task inputs"})");
  // The new grant was adopted although the call was refused. The code above is
  // task_inputs_changed, where a plain refusal would give tool_not_approved.
  EXPECT_EQ(grant.revision, changed.revision);
  EXPECT_EQ(tool->executions.load(), 0);
}

// Once approved, only model and grant inputs can still refuse the call: a steering message queued
// meanwhile waits for the next turn instead. Without an approval the full check refuses it.
TEST_F(ApprovalTest, ASteerQueuedMeanwhileRefusesOnlyACallThatWasNotApproved) {
  struct Case {
    const char* name;
    PolicyDecision decision;
    Outcome outcome;
    std::size_t steers_left;
  };
  const Case cases[] = {
      {"approved", PolicyDecision::approval_required(), Outcome::succeeded, 1},
      {"allowed", PolicyDecision::allowed(), Outcome::rejected, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    policy->decisions["edit"] = {c.decision};
    // The hook queues the steer and the answer while the dispatch is already under way. Its empty
    // optional supplies no result of its own, so the dispatch carries on.
    tool->on_preflight = [this](const Invocation&) -> Result<std::optional<ToolResult>> {
      journal->queue("run-1", "steer", "also look at the tests");
      answer(true);
      return std::optional<ToolResult>();
    };
    auto result =
        fakes::run(runtime, fakes::result_of(dispatch_invocation(*agent, services, run, inv, settings, grant, token)));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->outcome, c.outcome) << json::to_string(result->data);
    // Taking the steers also empties that queue for the next row. One left means the dispatch
    // never took it; none left means the full check consumed it and refused the call.
    auto steers = fakes::run(runtime, journal->take_queued_inputs("run-1", "steer"));
    ASSERT_TRUE(steers);
    EXPECT_EQ(steers->size(), c.steers_left);
    // Both rows share one journal. In the "allowed" row nobody asks for the answer, so it is
    // drained here.
    fakes::run(runtime, journal->take_queued_inputs("run-1", "approval")).value();
  }
}

// The answer is looked for on the run that made the call, which a dispatch on behalf of another run
// (a resumed call) does not share.
TEST_F(ApprovalTest, TheAnswerIsTakenFromTheRunOfTheInvocation) {
  // Only the run id differs, and the two runs hold opposite answers. Success therefore shows that
  // origin-run was read, because the answer under run-1 would have declined the call.
  Invocation resumed = inv;
  resumed.run_id = "origin-run";
  journal->queue("origin-run", "approval",
                 json::Object{{"invocation", "inv-1"}, {"fingerprint", "fingerprint-inv-1"}, {"approved", true}});
  answer(false);  // on the dispatching run
  auto result = fakes::run(
      runtime, fakes::result_of(dispatch_invocation(*agent, services, run, resumed, settings, grant, token)));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->outcome, Outcome::succeeded) << json::to_string(result->data);
  EXPECT_EQ(tool->executions.load(), 1);
}

TEST_F(ApprovalTest, StopsAndCancellation) {
  // A stop request is looked at every twentieth poll.
  {
    auto pending = start();
    {
      // The dispatch is already running on another thread, so the set of stops is changed only
      // under the journal's lock.
      std::lock_guard lock(journal->mutex);
      journal->stops.insert("run-1");
    }
    int advances = 0;
    for (;;) {  // counted by hand: the stop must end the twentieth poll
      ASSERT_TRUE(fakes::eventually([&] { return pending.finished() || time->sleepers() == 1; }));
      if (pending.finished()) break;
      time->advance(50ms);
      ++advances;
    }
    auto result = finish(pending);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Run cancelled");
    // The first poll runs before any advance, so poll n comes after n - 1 advances: 20 - 1 = 19.
    EXPECT_EQ(advances, 19);  // the twentieth poll saw the stop
  }
  // A cancellation ends the wait at once.
  {
    {
      std::lock_guard lock(journal->mutex);
      // The earlier stop has to go, or it could end this dispatch too and hide whether the
      // cancellation worked.
      journal->stops.clear();
    }
    auto pending = start();
    ASSERT_TRUE(time->wait_for_sleepers(1));
    // The clock is not advanced after this, so the dispatch can end only if the cancellation
    // itself wakes the sleeping poll.
    token.cancel();
    auto result = finish(pending);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Run cancelled");
  }
  EXPECT_EQ(tool->executions.load(), 0);
}

}  // namespace
}  // namespace kovra::agent_core::engine
