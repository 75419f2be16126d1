#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_test_support.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/async/task.hpp"

namespace kovra::async {
namespace {

using testing::run;

Task<std::string> answer(std::string text) { co_return text + "!"; }

Task<void> answer_nothing() { co_return; }

Task<int> fail_with(std::string message) {
  throw std::runtime_error(message);
  co_return 0;
}

struct NotAnException {};
Task<void> fail_oddly() {
  throw NotAnException{};
  co_return;
}

Task<std::string> join_inside(Executor executor) {
  auto inner = spawn(executor, answer("inner"));
  auto joined = co_await inner.join();
  co_return joined.value();
}

TEST(Spawn, JoinReportsHowTheTaskEnded) {
  Runtime runtime({.threads = 2});
  EXPECT_EQ(run(runtime, answer("done")).value(), "done!");
  EXPECT_EQ(run(runtime, join_inside(runtime.executor())).value(), "inner!");

  auto failed = run(runtime, fail_with("broken"));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.what(), "broken");

  auto odd = run(runtime, fail_oddly());
  EXPECT_FALSE(odd.ok());
  EXPECT_EQ(odd.what(), "task ended by an exception of unknown type");

  EXPECT_THROW(runtime.block_on(fail_with("again")), std::runtime_error);
  EXPECT_EQ(runtime.block_on(answer("x")), "x!");

  // The result is handed out once; joining again is an abnormal end, not a moved-from value.
  auto once = spawn(runtime.executor(), answer("once"));
  EXPECT_EQ(testing::wait_end(once).value(), "once!");
  auto again = testing::wait_end(once);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.what(), "task result already taken");
}

Task<int> wait_then(Notify go, int value) {
  co_await go.wait();
  co_return value;
}

template <class T>
Task<std::optional<Joined<T>>> join_or_give_up(JoinHandle<T> handle, CancellationToken token) {
  co_return co_await handle.join(token);
}

// Giving up on a task does not stop it: it ends later and can still be joined.
TEST(Spawn, GivingUpOnATaskLeavesItRunning) {
  Runtime runtime({.threads = 4});
  for (int i = 0; i < 200; ++i) {
    Notify go;
    CancellationToken token;
    auto task = spawn(runtime.executor(), wait_then(go, i));
    auto giving_up = spawn(runtime.executor(), join_or_give_up(task, token));
    token.cancel();
    EXPECT_FALSE(testing::wait_end(giving_up).value().has_value());
    go.notify();
    EXPECT_EQ(testing::wait_end(task).value(), i);
  }
}

TEST(Spawn, CancellationIsLookedAtBeforeTheTasksEnd) {
  Runtime runtime({.threads = 2});
  auto task = spawn(runtime.executor(), answer("finished"));
  ASSERT_TRUE(testing::eventually([&] { return task.finished(); }));
  CancellationToken token;
  token.cancel();
  EXPECT_FALSE(run(runtime, join_or_give_up(task, token)).value().has_value());
}

// Suspends in a read that only the end of its executor stops: nothing is ever written to the pair.
Task<void> read_forever(std::shared_ptr<testing::Flag> reading) {
  using Local = boost::asio::local::stream_protocol;
  const auto executor = co_await boost::asio::this_coro::executor;
  Local::socket ours(executor);
  Local::socket theirs(executor);
  boost::asio::local::connect_pair(ours, theirs);
  char byte = 0;
  reading->set();
  co_await ours.async_read_some(boost::asio::buffer(&byte, 1), boost::asio::use_awaitable_t<Executor>{});
}

Task<std::string> how_it_ended(JoinHandle<void> handle) {
  auto joined = co_await handle.join();
  co_return joined.ok() ? std::string("returned") : joined.what();
}

// A task whose executor goes away before the task ended, still queued to start or suspended in
// one of the executor's operations, has ended abnormally for its joiners: they must not wait for
// an end that nothing will tell them.
TEST(Spawn, ATaskDestroyedWithItsExecutorEndsAbnormally) {
  Runtime joiners({.threads = 2});
  {
    auto idle = std::make_unique<boost::asio::io_context>();  // never run: the task never starts
    auto joiner = spawn(joiners.executor(), how_it_ended(spawn(idle->get_executor(), answer_nothing())));
    idle.reset();
    EXPECT_EQ(testing::wait_end(joiner).value(), "task destroyed before it ended");
  }
  {
    auto other = std::make_unique<Runtime>(RuntimeOptions{.threads = 1});
    auto reading = std::make_shared<testing::Flag>();
    auto joiner = spawn(joiners.executor(), how_it_ended(spawn(other->executor(), read_forever(reading))));
    ASSERT_TRUE(reading->wait());
    other.reset();
    EXPECT_EQ(testing::wait_end(joiner).value(), "task destroyed before it ended");
  }
}

Task<void> join_holding(Executor executor, std::shared_ptr<int> held, std::shared_ptr<testing::Flag> reading) {
  co_await spawn(executor, read_forever(std::move(reading))).join();
  held.reset();
}

// A joiner on the same runtime goes with it. Left waiting, it would hold the task's state, whose
// wait list holds the joiner: a cycle that nothing ever frees.
TEST(Runtime, StoppedRuntimeFreesTheJoinersOfTheTasksItDestroys) {
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  {
    Runtime runtime({.threads = 2});
    auto reading = std::make_shared<testing::Flag>();
    spawn(runtime.executor(), join_holding(runtime.executor(), std::move(held), reading));
    ASSERT_TRUE(reading->wait());
  }
  EXPECT_TRUE(watch.expired());
}

bool on_pool(const Executor& pool) {
  return pool.target<boost::asio::io_context::executor_type>()->running_in_this_thread();
}

struct Trace {
  bool fn_on_pool = false;
  bool resumed_on_pool = true;
  std::string caught;
};

Task<Trace> blocking_work(Executor pool) {
  Trace trace;
  const int value = co_await run_blocking(pool, [&] {
    trace.fn_on_pool = on_pool(pool);
    return 40 + 2;
  });
  trace.resumed_on_pool = on_pool(pool);
  if (value != 42) trace.caught = "wrong value";
  try {
    co_await run_blocking(pool, [] { throw std::runtime_error("disk full"); });
  } catch (const std::runtime_error& e) {
    trace.caught = e.what();
  }
  co_return trace;
}

TEST(RunBlocking, RunsOnThePoolAndComesBack) {
  Runtime runtime({.threads = 2, .blocking_threads = 2});
  auto trace = run(runtime, blocking_work(runtime.blocking_executor())).value();
  EXPECT_TRUE(trace.fn_on_pool);
  EXPECT_FALSE(trace.resumed_on_pool);
  EXPECT_EQ(trace.caught, "disk full");
}

Task<void> finish_late(Notify go, std::shared_ptr<std::atomic<bool>> done) {
  co_await go.wait();
  done->store(true);
}

// join() lets the runtime end only after every task did, abandoned ones included.
TEST(Runtime, JoinWaitsForTasksLeftRunning) {
  for (int i = 0; i < 50; ++i) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    Notify go;
    std::thread releaser;
    {
      Runtime runtime({.threads = 2});
      spawn(runtime.executor(), finish_late(go, done));
      releaser = std::thread([go] { go.notify(); });
      runtime.join();
      EXPECT_TRUE(done->load());
    }
    releaser.join();
  }
}

// Released early, the runtime still runs what its tasks start until the last of them ends; join()
// then waits for that as before.
TEST(Runtime, ReleasedRuntimeRunsItsTasksToTheirEnds) {
  for (int i = 0; i < 50; ++i) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    Notify go;
    std::thread releaser;
    {
      Runtime runtime({.threads = 2});
      spawn(runtime.executor(), finish_late(go, done));
      runtime.release();
      releaser = std::thread([go] { go.notify(); });
      runtime.join();
      EXPECT_TRUE(done->load());
    }
    releaser.join();
  }
}

// Holds its thread until `others` tasks have come, each on a thread of its own; false when they
// did not within the patience.
struct Meeting {
  std::mutex lock;
  std::condition_variable arrived;
  int present = 0;
};

Task<bool> meet(std::shared_ptr<Meeting> meeting, int others) {
  std::unique_lock hold(meeting->lock);
  ++meeting->present;
  meeting->arrived.notify_all();
  co_return meeting->arrived.wait_for(hold, testing::patience, [&] { return meeting->present > others; });
}

// A runtime that holds its task threads back still runs tasks and blocking work, and ends, on the
// one thread it has; once started, tasks run side by side.
TEST(Runtime, HeldBackTaskThreads) {
  for (const bool started : {false, true}) {
    Runtime runtime({.threads = 3, .blocking_threads = 2, .defer_task_threads = true});
    EXPECT_EQ(run(runtime, answer("one")).value(), "one!");
    EXPECT_EQ(run(runtime, blocking_work(runtime.blocking_executor())).value().caught, "disk full");
    if (!started) continue;
    runtime.start_task_threads();
    runtime.start_task_threads();
    auto meeting = std::make_shared<Meeting>();
    auto first = spawn(runtime.executor(), meet(meeting, 1));
    auto second = spawn(runtime.executor(), meet(meeting, 1));
    EXPECT_TRUE(testing::wait_end(std::move(first)).value());
    EXPECT_TRUE(testing::wait_end(std::move(second)).value());
  }
}

}  // namespace
}  // namespace kovra::async
