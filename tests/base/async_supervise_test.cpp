#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "kovra/base/async/call_clock.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/async/supervise.hpp"

namespace kovra::async {
namespace {

using namespace std::chrono_literals;

// What a scripted worker shares with the test. The worker owns a reference to it, so it stays
// valid for a worker that runs on after being abandoned.
struct Script {
  WorkerControl control;
  std::shared_ptr<CallClock> clock;
  Notify step;                   // the test lets the worker take its next step
  testing::Flag paused;          // the worker has opened its pause
  testing::Flag holding;         // the worker holds a pass
  testing::Flag ended;           // the worker has ended
  std::atomic<int> writes{0};    // writes that went through the gate
  std::atomic<int> refused{0};   // writes the closed gate refused

  std::mutex mutex;
  std::vector<std::string> log;  // writes and the supervisor's return, in the order they happened
  void note(std::string what) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(what));
  }
};

// Tries to write once through the gate.
bool write(Script& s) {
  auto pass = s.control.gate.enter();
  if (!pass) {
    ++s.refused;
    return false;
  }
  ++s.writes;
  s.note("write");
  return true;
}

Task<int> answers_at_once(std::shared_ptr<Script> s) {
  write(*s);
  s->ended.set();
  co_return 7;
}

// Ignores its token: waits for the test, then tries to write.
Task<int> ignores_cancellation(std::shared_ptr<Script> s) {
  co_await s->step.wait();
  write(*s);
  s->ended.set();
  co_return 1;
}

// Stops as soon as its token is cancelled and answers with what it has.
Task<int> stops_when_told(std::shared_ptr<Script> s) {
  co_await s->control.token.cancelled();
  s->ended.set();
  co_return 42;
}

// Waits for a person: its clock is paused until the test lets it go on.
Task<int> waits_for_approval(std::shared_ptr<Script> s) {
  co_await s->step.wait();
  {
    Resume resume = s->clock->wait();
    s->paused.set();
    co_await s->step.wait();
  }
  co_await s->step.wait();
  s->ended.set();
  co_return 5;
}

// Holds a pass across the moment it is abandoned, then finishes its write.
Task<int> writes_slowly(std::shared_ptr<Script> s) {
  auto pass = s->control.gate.enter();
  s->holding.set();
  co_await s->step.wait();
  ++s->writes;
  s->note("write");
  pass.reset();
  s->ended.set();
  co_return 3;
}

Task<int> throws(std::shared_ptr<Script>) {
  throw std::runtime_error("worker failed");
  co_return 0;
}

struct Fixture {
  std::shared_ptr<ManualClock> time = std::make_shared<ManualClock>();
  Instant t0 = time->now();
  CancellationToken run_token;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  JoinHandle<int> worker;
  Runtime runtime{RuntimeOptions{.threads = 4}};  // last: its threads stop before the rest goes

  Fixture(Task<int> (*body)(std::shared_ptr<Script>), Duration budget = 1000ms) {
    script->control.token = run_token.child();
    script->clock = CallClock::start(time, budget, 250ms);
    worker = spawn(runtime.executor(), body(script));
  }

  JoinHandle<Supervised<int>> supervise_worker() {
    return spawn(runtime.executor(), supervise_and_note(worker, run_token, script));
  }

  static Task<Supervised<int>> supervise_and_note(JoinHandle<int> worker, CancellationToken token,
                                                  std::shared_ptr<Script> s) {
    auto out = co_await supervise(std::move(worker), token, s->clock, s->control);
    s->note("returned");
    co_return out;
  }
};

TEST(Supervise, WorkerThatFinishesFirstKeepsItsAnswer) {
  Fixture f(answers_at_once);
  auto out = testing::wait_end(f.supervise_worker()).value();
  EXPECT_EQ(out.stop, StopReason::none);
  ASSERT_TRUE(out.joined && out.joined->ok());
  EXPECT_EQ(out.joined->value(), 7);
  EXPECT_FALSE(f.script->control.token.is_cancelled());
  EXPECT_FALSE(f.script->control.gate.is_closed());
}

TEST(Supervise, ExceptionOfTheWorkerIsReportedAsItsEnd) {
  Fixture f(throws);
  auto out = testing::wait_end(f.supervise_worker()).value();
  EXPECT_EQ(out.stop, StopReason::none);
  ASSERT_TRUE(out.joined);
  EXPECT_FALSE(out.joined->ok());
  EXPECT_EQ(out.joined->what(), "worker failed");
}

TEST(Supervise, DeadlineAbandonsAWorkerThatIgnoresItsToken) {
  Fixture f(ignores_cancellation);
  auto supervising = f.supervise_worker();
  ASSERT_TRUE(f.time->wait_for_sleeper_at(f.t0 + 1000ms));
  f.time->advance(999ms);
  EXPECT_FALSE(f.script->control.token.is_cancelled());
  f.time->advance(1ms);
  ASSERT_TRUE(f.time->wait_for_sleeper_at(f.t0 + 1250ms));  // the grace
  EXPECT_TRUE(f.script->control.token.is_cancelled());
  EXPECT_FALSE(f.run_token.is_cancelled());
  f.time->advance(250ms);
  auto out = testing::wait_end(supervising).value();
  EXPECT_EQ(out.stop, StopReason::deadline);
  EXPECT_FALSE(out.joined);
  EXPECT_TRUE(f.script->control.gate.is_closed());

  // The abandoned worker runs on; its late write is refused.
  f.script->step.notify();
  ASSERT_TRUE(f.script->ended.wait());
  EXPECT_EQ(f.script->writes.load(), 0);
  EXPECT_EQ(f.script->refused.load(), 1);
  EXPECT_EQ(testing::wait_end(f.worker).value(), 1);
}

TEST(Supervise, WorkerAnsweringWithinTheGraceKeepsItsAnswer) {
  Fixture f(stops_when_told);
  auto supervising = f.supervise_worker();
  ASSERT_TRUE(f.time->wait_for_sleeper_at(f.t0 + 1000ms));
  f.time->advance(1000ms);
  auto out = testing::wait_end(supervising).value();
  EXPECT_EQ(out.stop, StopReason::deadline);
  ASSERT_TRUE(out.joined);
  EXPECT_EQ(out.joined->value(), 42);
  EXPECT_FALSE(f.script->control.gate.is_closed());
}

TEST(Supervise, CancellationAbandonsAfterTheGrace) {
  Fixture f(ignores_cancellation);
  auto supervising = f.supervise_worker();
  ASSERT_TRUE(f.time->wait_for_sleeper_at(f.t0 + 1000ms));
  f.run_token.cancel();
  ASSERT_TRUE(f.time->wait_for_sleeper_at(f.t0 + 250ms));
  f.time->advance(250ms);
  auto out = testing::wait_end(supervising).value();
  EXPECT_EQ(out.stop, StopReason::cancelled);
  EXPECT_FALSE(out.joined);
  f.script->step.notify();
  EXPECT_EQ(testing::wait_end(f.worker).value(), 1);
  EXPECT_EQ(f.script->writes.load(), 0);
}

TEST(Supervise, CancellationSeenWithTheWorkersEndStillReturnsItsAnswer) {
  Fixture f(answers_at_once);
  ASSERT_TRUE(f.script->ended.wait());
  ASSERT_TRUE(testing::eventually([&] { return f.worker.finished(); }));
  f.run_token.cancel();
  auto out = testing::wait_end(f.supervise_worker()).value();
  EXPECT_EQ(out.stop, StopReason::cancelled);  // cancellation is looked at first ...
  ASSERT_TRUE(out.joined);
  EXPECT_EQ(out.joined->value(), 7);  // ... and the answer that came in time still wins
  EXPECT_TRUE(f.script->control.token.is_cancelled());
}

// A one second budget and five seconds waiting for a person: the deadline is off while the clock
// is paused, and afterwards the worker still has the working time it had not used.
TEST(Supervise, PausedClockHoldsTheDeadline) {
  Fixture f(waits_for_approval);
  auto supervising = f.supervise_worker();
  ASSERT_TRUE(f.time->wait_for_sleeper_at(f.t0 + 1000ms));
  f.time->advance(200ms);
  f.script->step.notify();
  ASSERT_TRUE(f.script->paused.wait());
  ASSERT_TRUE(f.time->wait_for_sleepers(0));  // the supervisor switched the deadline off
  f.time->advance(5s);
  EXPECT_FALSE(f.script->control.token.is_cancelled());
  f.script->step.notify();  // the person answered: 800 ms of work left
  ASSERT_TRUE(f.time->wait_for_sleeper_at(f.t0 + 6000ms));
  f.time->advance(799ms);
  f.script->step.notify();
  auto out = testing::wait_end(supervising).value();
  EXPECT_EQ(out.stop, StopReason::none);
  ASSERT_TRUE(out.joined);
  EXPECT_EQ(out.joined->value(), 5);
}

// A write already under way when the worker is abandoned finishes before the supervisor returns.
TEST(Supervise, AbandonmentWaitsForAWriteInFlight) {
  Fixture f(writes_slowly);
  ASSERT_TRUE(f.script->holding.wait());
  auto supervising = f.supervise_worker();
  ASSERT_TRUE(f.time->wait_for_sleeper_at(f.t0 + 1000ms));
  f.time->advance(1000ms);
  ASSERT_TRUE(f.time->wait_for_sleeper_at(f.t0 + 1250ms));
  f.time->advance(250ms);
  ASSERT_TRUE(testing::eventually([&] { return f.script->control.gate.is_closed(); }));
  f.script->step.notify();
  auto out = testing::wait_end(supervising).value();
  EXPECT_EQ(out.stop, StopReason::deadline);
  EXPECT_FALSE(out.joined);
  EXPECT_EQ(f.script->log, (std::vector<std::string>{"write", "returned"}));
}

// Writes as fast as it can until the gate refuses or it has written enough; never looks at its
// token.
Task<int> keeps_writing(std::shared_ptr<Script> s) {
  for (int i = 0; i < 200; ++i) {
    if (!write(*s)) break;
    co_await testing::yield();
  }
  s->ended.set();
  co_return s->writes.load();
}

// Under real concurrency the supervisor gives up at a random moment of a busy worker; whichever
// way it ends, nothing is written after the supervisor said the worker was abandoned.
TEST(Supervise, NothingIsWrittenAfterAbandonment) {
  Runtime runtime({.threads = 4});
  std::mt19937 random(7);
  int abandoned = 0;
  for (int i = 0; i < 200; ++i) {
    CancellationToken run_token;
    auto s = std::make_shared<Script>();
    s->control.token = run_token.child();
    s->clock = CallClock::start(runtime.clock(), CallClock::unlimited);
    auto worker = spawn(runtime.executor(), keeps_writing(s));
    auto supervising = spawn(runtime.executor(), supervise(worker, run_token, s->clock, s->control));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    run_token.cancel();
    auto out = testing::wait_end(supervising).value();
    const int writes_when_returned = s->writes.load();
    ASSERT_TRUE(s->ended.wait());
    if (out.joined) {
      EXPECT_EQ(out.joined->value(), writes_when_returned);
    } else {
      ++abandoned;
      EXPECT_EQ(out.stop, StopReason::cancelled);
      EXPECT_EQ(s->writes.load(), writes_when_returned);
      // The worker stopped at the closed gate, unless it had just written its last.
      EXPECT_TRUE(s->refused.load() == 1 || s->writes.load() == 200);
    }
  }
  RecordProperty("abandoned", abandoned);
}

}  // namespace
}  // namespace kovra::async
