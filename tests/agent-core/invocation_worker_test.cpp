#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "fakes.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_core/invocation_worker.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/runtime.hpp"

namespace kovra::agent_core::invocation {
namespace {

using namespace std::chrono_literals;
using agent_types::Effect;

class WorkerTest : public ::testing::Test {
 protected:
  async::Runtime runtime{async::RuntimeOptions{.threads = 4}};
  std::shared_ptr<async::ManualClock> time = std::make_shared<async::ManualClock>();
  const async::Instant t0 = time->now();

  async::JoinHandle<Result<ToolResult>> start(std::shared_ptr<ports::Tool> tool, agent_types::Invocation inv,
                                              async::CancellationToken token = {}) {
    return async::spawn(runtime.executor(), execute_under_deadline(std::move(tool), std::move(inv), token, time));
  }

  Result<ToolResult> finish(async::JoinHandle<Result<ToolResult>>& call) {
    auto joined = call.join_blocking(std::chrono::seconds(30));
    if (!joined || !joined->ok()) {
      ADD_FAILURE() << "call did not end";
      std::abort();
    }
    return std::move(*joined).value();
  }
};

// Works `before` of clock time, then waits for the person `paused_for` with the call clock paused,
// then works `after`; succeeds unless its token fires.
async::Task<Result<ToolResult>> pausing_body(std::shared_ptr<const async::Clock> time, async::Duration before,
                                             async::Duration paused_for, async::Duration after,
                                             ports::ExecuteContext context) {
  if (!co_await async::sleep_for(time, before, context.cancellation)) {
    co_return Error::coded("stopped");
  }
  {
    Resume pause = context.clock->wait();
    if (!co_await async::sleep_for(time, paused_for, context.cancellation)) {
      co_return Error::coded("stopped");
    }
  }
  if (!co_await async::sleep_for(time, after, context.cancellation)) {
    co_return Error::coded("stopped");
  }
  json::Object data;
  data.emplace("done", true);
  co_return fakes::succeeded(std::move(data));
}

TEST_F(WorkerTest, TimeWaitingForThePersonDoesNotCountAgainstTheDeadline) {
  auto tool = std::make_shared<fakes::FakeTool>(fakes::definition("act", Effect::write, {"files"}, 1000));
  tool->on_execute = [time = time](agent_types::Invocation, ports::ExecuteContext context) {
    return pausing_body(time, 100ms, 5s, 800ms, std::move(context));
  };
  auto call = start(tool, fakes::invocation(tool->definition()));

  ASSERT_TRUE(time->wait_for_sleeper_at(t0 + 100ms));
  time->advance(100ms);
  ASSERT_TRUE(time->wait_for_sleeper_at(t0 + 5100ms));  // the pause is open
  time->advance(5s);
  // 100 ms worked before the pause: 900 ms left from here; the tool needs 800.
  ASSERT_TRUE(time->wait_for_sleeper_at(t0 + 5900ms));
  ASSERT_TRUE(time->wait_for_sleeper_at(t0 + 6000ms));
  time->advance(800ms);
  auto result = finish(call);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->outcome, Outcome::succeeded);
  EXPECT_EQ(result->data.at("done"), true);
}

TEST_F(WorkerTest, WithoutAPauseTheSameWorkRunsOutOfTime) {
  auto tool = std::make_shared<fakes::FakeTool>(fakes::definition("act", Effect::write, {"files"}, 1000));
  tool->on_execute = [time = time](agent_types::Invocation, ports::ExecuteContext context) {
    return pausing_body(time, 1200ms, 0ms, 0ms, std::move(context));
  };
  auto call = start(tool, fakes::invocation(tool->definition()));
  ASSERT_TRUE(time->wait_for_sleeper_at(t0 + 1000ms));
  time->advance(1000ms);
  // The tool honours its token within the grace: its own answer is the outcome.
  auto result = finish(call);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "stopped");
}

// A time-out from a host or a server may be any 64-bit value, "no time-out" sentinels included: it
// must neither overflow into an immediate deadline nor sleep past the thirty-year cap.
TEST_F(WorkerTest, HugeTimeoutsSaturateAndSleepTheCap) {
  const std::uint64_t timeouts[] = {UINT64_MAX, std::uint64_t{1} << 63, 9'300'000'000'000, 946'080'000'001};
  for (const std::uint64_t timeout_ms : timeouts) {
    SCOPED_TRACE(timeout_ms);
    const async::Instant begin = time->now();
    auto tool = std::make_shared<fakes::FakeTool>(fakes::definition("act", Effect::write, {"files"}, timeout_ms));
    tool->on_execute = fakes::sleeps(time, 2h);
    auto call = start(tool, fakes::invocation(tool->definition()));
    ASSERT_TRUE(time->wait_for_sleeper_at(begin + async::max_sleep));
    ASSERT_TRUE(time->wait_for_sleeper_at(begin + 2h));
    time->advance(2h);
    auto result = finish(call);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->outcome, Outcome::succeeded);
  }
}

// Ignores its token; once released it tries one write through the call's gate.
struct Stubborn {
  async::Notify release;
  std::shared_ptr<std::atomic<int>> writes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> attempts = std::make_shared<std::atomic<int>>(0);
};

async::Task<Result<ToolResult>> stubborn_body(async::Notify release, std::shared_ptr<std::atomic<int>> writes,
                                              std::shared_ptr<std::atomic<int>> attempts,
                                              ports::ExecuteContext context) {
  co_await release.wait();
  if (auto pass = context.gate.enter()) ++*writes;
  ++*attempts;
  json::Object data;
  data.emplace("late", true);
  co_return fakes::succeeded(std::move(data));
}

TEST_F(WorkerTest, AWorkerThatIgnoresItsTokenIsAbandonedAfterTheGraceAndWritesNothing) {
  struct Case {
    const char* name;
    bool cancel_run;  // else the deadline passes
    const char* code;
    Effect effect;
    Outcome outcome;
  };
  const Case cases[] = {
      {"deadline", false, "tool_deadline_exceeded", Effect::write, Outcome::uncertain},
      {"cancelled run", true, "tool_cancel_unconfirmed", Effect::read, Outcome::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const async::Instant begin = time->now();
    Stubborn stubborn;
    auto tool = std::make_shared<fakes::FakeTool>(fakes::definition("act", c.effect, {"files"}, 1000));
    tool->on_execute = [s = stubborn](agent_types::Invocation, ports::ExecuteContext context) {
      return stubborn_body(s.release, s.writes, s.attempts, std::move(context));
    };
    async::CancellationToken run;
    auto call = start(tool, fakes::invocation(tool->definition()), run);
    ASSERT_TRUE(time->wait_for_sleeper_at(begin + 1000ms));
    if (c.cancel_run) {
      run.cancel();
      ASSERT_TRUE(time->wait_for_sleeper_at(begin + 250ms));
      time->advance(249ms);
      EXPECT_FALSE(call.finished());
      time->advance(1ms);
    } else {
      time->advance(1000ms);
      ASSERT_TRUE(time->wait_for_sleeper_at(begin + 1250ms));
      time->advance(249ms);
      EXPECT_FALSE(call.finished());
      time->advance(1ms);
    }
    auto result = finish(call);
    ASSERT_FALSE(result);
    auto unconfirmed = WorkerUnconfirmed::from(result.error());
    ASSERT_TRUE(unconfirmed);
    EXPECT_EQ(unconfirmed->code, c.code);
    auto stand_in = from_execution_error(result.error(), c.effect);
    ASSERT_TRUE(stand_in);
    EXPECT_EQ(stand_in->outcome, c.outcome);
    EXPECT_EQ(stand_in->data.at("code"), json::Value(c.code));
    EXPECT_EQ(stand_in->data.at("worker_unconfirmed"), true);

    stubborn.release.notify();
    ASSERT_TRUE(fakes::eventually([&] { return stubborn.attempts->load() == 1; }));
    EXPECT_EQ(stubborn.writes->load(), 0);
  }
}

// What a worker given up on hands on once it ends.
struct Handed {
  std::mutex lock;
  std::vector<ToolResult> results;
  std::size_t count() {
    std::lock_guard held(lock);
    return results.size();
  }
};

async::Task<void> hand_on(std::shared_ptr<Handed> handed, ToolResult own) {
  std::lock_guard held(handed->lock);
  handed->results.push_back(std::move(own));
  co_return;
}

// What a released worker shows of itself once it started: its gate, which its supervisor closes
// only once it has given the worker up.
struct Started {
  std::optional<async::OutputGate> gate;  // written before `flag` is set
  std::atomic<bool> flag = false;
  bool gate_closed() const { return flag.load() && gate->is_closed(); }
};

// Waits for its release, holding a pass of its gate meanwhile when told to, then answers or fails.
async::Task<Result<ToolResult>> released_body(async::Notify release, std::shared_ptr<Started> started,
                                              bool hold_pass, bool fail, ports::ExecuteContext context) {
  std::optional<async::OutputGate::Pass> pass;
  if (hold_pass) pass = context.gate.enter();
  started->gate = context.gate;
  started->flag.store(true);
  co_await release.wait();
  pass.reset();
  if (fail) co_return Error::coded("worker_failed", "failed");
  co_return fakes::succeeded(json::Object{{"own", true}});
}

// A worker given up on hands its own result on once it has ended, whether it ends after the
// giving up or while its supervisor still closes its gate; a worker that answered in time, or
// ended in an error, hands nothing on.
TEST_F(WorkerTest, AWorkerGivenUpOnHandsOnItsOwnResultOnceItEnds) {
  struct Case {
    const char* name;
    bool hold_pass;       // keeps the supervisor's closing of its gate waiting until released
    bool release_early;   // released within the grace
    bool fail;
    std::size_t handed;
  };
  const Case cases[] = {
      {"ends after it was given up on", false, false, false, 1},
      {"ends while it is being given up on", true, false, false, 1},
      {"answers within the grace", false, true, false, 0},
      {"ends in an error", false, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const async::Instant begin = time->now();
    async::Notify release;
    auto started = std::make_shared<Started>();
    auto tool = std::make_shared<fakes::FakeTool>(fakes::definition("act", Effect::write, {"files"}, 1000));
    tool->on_execute = [release, started, c](agent_types::Invocation, ports::ExecuteContext context) {
      return released_body(release, started, c.hold_pass, c.fail, std::move(context));
    };
    auto handed = std::make_shared<Handed>();
    auto holds = std::make_shared<int>(0);
    std::weak_ptr<int> worker_holds = holds;
    async::CancellationToken run;
    auto call = async::spawn(runtime.executor(),
                             execute_under_deadline(tool, fakes::invocation(tool->definition()), run, time,
                                                    std::move(holds), [handed](ToolResult own) {
                                                      return hand_on(handed, std::move(own));
                                                    }));
    ASSERT_TRUE(fakes::eventually([&] { return started->flag.load(); }));
    run.cancel();
    ASSERT_TRUE(time->wait_for_sleeper_at(begin + 250ms));
    if (c.release_early) {
      release.notify();
    } else {
      time->advance(250ms);
    }
    if (c.hold_pass) {
      // The grace ran out on this thread, but the supervisor looks at it on its own: released
      // before it closed the gate, the worker would merely have answered late. Once the gate is
      // closed it waits for the pass, so the worker ends before it is told it was given up on.
      ASSERT_TRUE(fakes::eventually([&] { return started->gate_closed(); }));
      EXPECT_FALSE(call.finished());
      release.notify();
    }
    auto result = finish(call);
    EXPECT_EQ(static_cast<bool>(result), c.release_early);
    release.notify();
    ASSERT_TRUE(fakes::eventually([&] { return worker_holds.expired(); }));
    if (c.handed > 0) {
      ASSERT_TRUE(fakes::eventually([&] { return handed->count() == c.handed; }));
    }
    std::lock_guard held(handed->lock);
    ASSERT_EQ(handed->results.size(), c.handed);
    for (const auto& own : handed->results) EXPECT_EQ(own.data.at("own"), true);
  }
}

TEST_F(WorkerTest, AWorkerThatAnswersWithinTheGraceKeepsItsAnswer) {
  Stubborn stubborn;
  auto tool = std::make_shared<fakes::FakeTool>(fakes::definition("act", Effect::write, {"files"}, 1000));
  tool->on_execute = [s = stubborn](agent_types::Invocation, ports::ExecuteContext context) {
    return stubborn_body(s.release, s.writes, s.attempts, std::move(context));
  };
  auto call = start(tool, fakes::invocation(tool->definition()));
  ASSERT_TRUE(time->wait_for_sleeper_at(t0 + 1000ms));
  time->advance(1000ms);
  ASSERT_TRUE(time->wait_for_sleeper_at(t0 + 1250ms));
  stubborn.release.notify();  // answers during the grace
  auto result = finish(call);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data.at("late"), true);
  EXPECT_EQ(stubborn.writes->load(), 1);
}

TEST_F(WorkerTest, PausedAwaitsWithTheClockPausedAndStopsOnCancellation) {
  auto clock = start_clock(time, 1s);
  async::Notify answer;
  auto future = [](async::Notify n) -> async::Task<Result<int>> {
    co_await n.wait();
    co_return 7;
  };
  auto seven = [](const std::optional<Result<int>>& got) { return got && *got && **got == 7; };

  auto waiting = async::spawn(runtime.executor(), paused<int>(async::CancellationToken(), clock, future(answer)));
  ASSERT_TRUE(fakes::eventually([&] { return clock->open_pauses() == 1; }));
  EXPECT_FALSE(clock->remaining());
  answer.notify();
  auto got = waiting.join_blocking(std::chrono::seconds(30));
  ASSERT_TRUE(got && got->ok());
  EXPECT_TRUE(seven(got->value()));
  EXPECT_EQ(clock->open_pauses(), 0u);

  async::CancellationToken token;
  async::Notify never;
  auto cancelled = async::spawn(runtime.executor(), paused<int>(token, clock, future(never)));
  ASSERT_TRUE(fakes::eventually([&] { return clock->open_pauses() == 1; }));
  token.cancel();
  auto none = cancelled.join_blocking(std::chrono::seconds(30));
  ASSERT_TRUE(none && none->ok());
  EXPECT_FALSE(none->value());
  EXPECT_EQ(clock->open_pauses(), 0u);
  never.notify();  // let the left-behind future end

  // Without a clock the future is simply awaited.
  async::Notify plain;
  plain.notify();
  auto direct = async::spawn(runtime.executor(), paused<int>(async::CancellationToken(), nullptr, future(plain)));
  auto value = direct.join_blocking(std::chrono::seconds(30));
  ASSERT_TRUE(value && value->ok());
  EXPECT_TRUE(seven(value->value()));
}

// What the person's answer is awaited through may throw; the exception ends that task only and
// reaches the caller as a failure, with the pause closed.
TEST_F(WorkerTest, AnExceptionOfThePausedWaitBecomesAFailure) {
  auto clock = start_clock(time, 1s);
  auto throwing = []() -> async::Task<Result<bool>> {
    throw std::runtime_error("review store gone");
    co_return true;
  };
  auto waiting = async::spawn(runtime.executor(), paused<bool>(async::CancellationToken(), clock, throwing()));
  auto got = waiting.join_blocking(std::chrono::seconds(30));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->ok()) << "the exception crossed into the caller: " << got->what();
  ASSERT_TRUE(got->value());
  ASSERT_FALSE(*got->value());
  EXPECT_EQ(got->value()->error().code, "wait_failed");
  EXPECT_EQ(got->value()->error().message, "Wait ended unexpectedly: review store gone");
  EXPECT_EQ(clock->open_pauses(), 0u);
}

TEST_F(WorkerTest, NestedPausesCountAsOnePeriod) {
  auto clock = start_clock(time, 1000ms);
  time->advance(100ms);
  {
    Resume outer = clock->wait();
    time->advance(200ms);
    {
      Resume inner = clock->wait();
      time->advance(300ms);
    }
    EXPECT_FALSE(clock->remaining());
    time->advance(400ms);
  }
  time->advance(50ms);
  EXPECT_EQ(clock->remaining(), std::optional<async::Duration>(850ms));
}

}  // namespace
}  // namespace kovra::agent_core::invocation
