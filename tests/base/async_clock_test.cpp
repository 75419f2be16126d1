#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "kovra/base/async/call_clock.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/runtime.hpp"

namespace kovra::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

Task<bool> sleep_until_task(std::shared_ptr<const Clock> clock, Instant when, CancellationToken token) {
  co_return co_await sleep_until(std::move(clock), when, std::move(token));
}

Task<bool> sleep_for_task(std::shared_ptr<const Clock> clock, Duration d, CancellationToken token) {
  co_return co_await sleep_for(std::move(clock), d, std::move(token));
}

TEST(ManualClock, SleepsEndWhenTimeReachesThem) {
  Runtime runtime({.threads = 2});
  auto clock = std::make_shared<ManualClock>();
  const Instant t0 = clock->now();
  auto late = spawn(runtime.executor(), sleep_until_task(clock, t0 + 10ms, {}));
  auto early = spawn(runtime.executor(), sleep_until_task(clock, t0 + 5ms, {}));
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  clock->advance(4ms);
  EXPECT_EQ(clock->sleepers(), 2u);
  clock->advance(1ms);
  EXPECT_TRUE(testing::wait_end(early).value());
  EXPECT_EQ(clock->sleepers(), 1u);
  EXPECT_FALSE(late.finished());
  clock->advance(5ms);
  EXPECT_TRUE(testing::wait_end(late).value());
  // A time already passed (or a huge one, capped) sleeps not at all (or until cancelled).
  EXPECT_TRUE(run(runtime, sleep_until_task(clock, t0, {})).value());
}

TEST(ManualClock, CancellationEndsASleepAndRemovesItsTimer) {
  Runtime runtime({.threads = 2});
  auto clock = std::make_shared<ManualClock>();
  CancellationToken token;
  auto sleeping = spawn(runtime.executor(), sleep_for_task(clock, Duration::max(), token));
  ASSERT_TRUE(clock->wait_for_sleeper_at(clock->now() + max_sleep));
  token.cancel();
  EXPECT_FALSE(testing::wait_end(sleeping).value());
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(SteadyClock, SleepsEndOrAreCancelled) {
  Runtime runtime({.threads = 4});
  EXPECT_TRUE(run(runtime, sleep_for_task(runtime.clock(), 1ms, {})).value());
  EXPECT_TRUE(run(runtime, sleep_for_task(runtime.clock(), -5s, {})).value());

  CancellationToken token;
  auto long_sleep = spawn(runtime.executor(), sleep_for_task(runtime.clock(), 1h, token));
  token.cancel();
  EXPECT_FALSE(testing::wait_end(long_sleep).value());
}

// Short sleeps cancelled at random moments from a plain thread: every sleep ends, and one that
// answers "cancelled" had its token cancelled.
TEST(SteadyClock, ConcurrentSleepsAndCancellations) {
  Runtime runtime({.threads = 4});
  std::mt19937 random(42);
  for (int round = 0; round < 20; ++round) {
    std::vector<CancellationToken> tokens(20);
    std::vector<JoinHandle<bool>> sleeps;
    for (auto& token : tokens) {
      sleeps.push_back(spawn(runtime.executor(),
                             sleep_for_task(runtime.clock(), std::chrono::microseconds(random() % 500), token)));
    }
    std::thread canceller([&] {
      for (std::size_t i = 0; i < tokens.size(); i += 2) tokens[i].cancel();
    });
    canceller.join();
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
      const bool elapsed = testing::wait_end(sleeps[i]).value();
      if (!elapsed) {
        EXPECT_TRUE(tokens[i].is_cancelled());
      }
      if (i % 2 == 1) {
        EXPECT_TRUE(elapsed);
      }
    }
  }
}

TEST(CallClock, PausesAreLeftOutOfTheWorkingTime) {
  struct Step {
    enum Kind { advance, open, close_first, close_last } kind;
    Duration by = Duration::zero();
  };
  struct Case {
    const char* name;
    Duration budget;
    std::vector<Step> steps;
    std::optional<Duration> remaining;  // nothing: paused
  };
  const Case cases[] = {
      {"five seconds of approval in a one second budget",
       1000ms,
       {{Step::advance, 200ms}, {Step::open}, {Step::advance, 5s}, {Step::close_last}},
       800ms},
      {"paused now", 1000ms, {{Step::advance, 200ms}, {Step::open}, {Step::advance, 5s}}, std::nullopt},
      {"overlapping pauses count once, from the first opening to the last closing",
       1000ms,
       {{Step::advance, 100ms},
        {Step::open},
        {Step::advance, 100ms},
        {Step::open},
        {Step::advance, 100ms},
        {Step::close_first},
        {Step::advance, 100ms},
        {Step::close_last},
        {Step::advance, 50ms}},
       850ms},
      {"still paused while an inner pause is open",
       1000ms,
       {{Step::open}, {Step::open}, {Step::close_first}, {Step::advance, 2s}},
       std::nullopt},
      {"budget used up", 1000ms, {{Step::advance, 1500ms}}, 0ms},
      {"budget used up exactly", 1000ms, {{Step::advance, 1000ms}}, 0ms},
      {"unlimited budget", CallClock::unlimited, {{Step::advance, 24h}}, CallClock::unlimited - 24h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto time = std::make_shared<ManualClock>();
    auto clock = CallClock::start(time, c.budget, 250ms);
    std::vector<Resume> open;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::advance: time->advance(step.by); break;
        case Step::open: open.push_back(clock->wait()); break;
        case Step::close_first: open.erase(open.begin()); break;
        case Step::close_last: open.pop_back(); break;
      }
    }
    EXPECT_EQ(clock->remaining(), c.remaining);
  }
}

TEST(CallClock, ResumeGuardsCloseOncePerPause) {
  auto time = std::make_shared<ManualClock>();
  auto clock = CallClock::start(time, 1s);
  {
    Resume outer = clock->wait();
    Resume moved = std::move(outer);  // moving does not close anything
    EXPECT_EQ(clock->open_pauses(), 1u);
    Resume reassigned = clock->wait();
    reassigned = std::move(moved);  // closes the pause `reassigned` held, keeps `moved`'s
    EXPECT_EQ(clock->open_pauses(), 1u);
  }
  EXPECT_EQ(clock->open_pauses(), 0u);
  { Resume idle; }  // a guard that holds no pause changes nothing
  EXPECT_EQ(clock->open_pauses(), 0u);
  EXPECT_EQ(clock->remaining(), std::optional<Duration>(1s));
}

Task<std::vector<bool>> change_signals(std::shared_ptr<CallClock> clock) {
  CancellationToken cancelled;
  cancelled.cancel();
  std::vector<bool> seen;
  seen.push_back(co_await clock->changes().wait(cancelled));  // nothing changed yet
  {
    Resume pause = clock->wait();
    seen.push_back(co_await clock->changes().wait(cancelled));  // opening signals
  }
  seen.push_back(co_await clock->changes().wait(cancelled));  // closing signals
  {
    Resume a = clock->wait();
    Resume b = clock->wait();
  }
  seen.push_back(co_await clock->changes().wait(cancelled));  // four changes, one permit
  seen.push_back(co_await clock->changes().wait(cancelled));
  co_return seen;
}

TEST(CallClock, EveryPauseChangeLeavesOnePermit) {
  Runtime runtime({.threads = 2});
  auto clock = CallClock::start(std::make_shared<ManualClock>(), 1s);
  auto seen = run(runtime, change_signals(clock));
  EXPECT_EQ(seen.value(), (std::vector<bool>{false, true, true, true, false}));
}

}  // namespace
}  // namespace kovra::async
