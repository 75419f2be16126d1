#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/runtime.hpp"

namespace kovra::async {
namespace {

using testing::run;

// A cancelled token makes wait(token) answer at once whether a permit is stored.
Task<bool> permit_stored(Notify notify) {
  CancellationToken cancelled;
  cancelled.cancel();
  co_return co_await notify.wait(cancelled);
}

Task<std::vector<bool>> permit_script() {
  std::vector<bool> seen;
  Notify notify;
  seen.push_back(co_await permit_stored(notify));  // nothing yet
  notify.notify();
  seen.push_back(co_await permit_stored(notify));  // kept from before the wait
  for (int i = 0; i < 3; ++i) notify.notify();
  co_await notify.wait();                          // three notifies, one permit
  seen.push_back(co_await permit_stored(notify));
  co_return seen;
}

TEST(Notify, KeepsOnePermitForTheNextWait) {
  Runtime runtime({.threads = 2});
  auto seen = run(runtime, permit_script());
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen.value(), (std::vector<bool>{false, true, false}));
}

Task<bool> wait_then_report(Notify notify, CancellationToken token) {
  co_return co_await notify.wait(token);
}

TEST(Notify, CancelledWaitLeavesALaterPermitStored) {
  Runtime runtime({.threads = 2});
  Notify notify;
  CancellationToken token;
  auto waiting = spawn(runtime.executor(), wait_then_report(notify, token));
  token.cancel();
  auto woke = testing::wait_end(waiting);
  ASSERT_TRUE(woke.ok());
  EXPECT_FALSE(woke.value());
  notify.notify();
  auto next = run(runtime, permit_stored(notify));
  EXPECT_TRUE(next.value());
}

// A plain thread bumps a counter and notifies; the task looks at the counter after each wait.
// Each notify lands between the task's check and its next wait at some point: a lost signal shows
// up as a hang.
Task<int> follow_counter(Notify notify, std::shared_ptr<std::atomic<int>> counter, int target) {
  int wakes = 0;
  while (counter->load() < target) {
    co_await notify.wait();
    ++wakes;
  }
  co_return wakes;
}

TEST(Notify, NeverLosesASignalAcrossThreads) {
  Runtime runtime({.threads = 4});
  for (int round = 0; round < 50; ++round) {
    Notify notify;
    auto counter = std::make_shared<std::atomic<int>>(0);
    auto follower = spawn(runtime.executor(), follow_counter(notify, counter, 400));
    std::thread producer([&] {
      for (int i = 0; i < 400; ++i) {
        ++*counter;
        notify.notify();
      }
    });
    producer.join();
    auto wakes = testing::wait_end(follower);
    ASSERT_TRUE(wakes.ok());
    EXPECT_LE(wakes.value(), 400);  // notifies coalesce; never more wakes than signals
  }
}

Task<void> ping(Notify mine, Notify theirs, int rounds, bool first) {
  for (int i = 0; i < rounds; ++i) {
    if (first) {
      theirs.notify();
      co_await mine.wait();
    } else {
      co_await mine.wait();
      theirs.notify();
    }
  }
}

TEST(Notify, PingPongBetweenTasks) {
  Runtime runtime({.threads = 4});
  Notify a, b;
  auto left = spawn(runtime.executor(), ping(a, b, 1000, true));
  auto right = spawn(runtime.executor(), ping(b, a, 1000, false));
  EXPECT_TRUE(testing::wait_end(left).ok());
  EXPECT_TRUE(testing::wait_end(right).ok());
}

// The lock-table pattern: listen, then look, then wait. A change between the look and the wait
// must still wake the listener.
Task<void> wait_for_flag(Broadcast changes, std::shared_ptr<std::atomic<bool>> flag) {
  for (;;) {
    auto listener = changes.listen();
    if (flag->load()) co_return;
    co_await listener.wait();
  }
}

TEST(Broadcast, ListenBeforeLookingNeverMissesAChange) {
  Runtime runtime({.threads = 4});
  for (int i = 0; i < 500; ++i) {
    Broadcast changes;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::vector<JoinHandle<void>> waiters;
    for (int k = 0; k < 3; ++k) waiters.push_back(spawn(runtime.executor(), wait_for_flag(changes, flag)));
    flag->store(true);
    changes.notify_all();
    for (auto& w : waiters) EXPECT_TRUE(testing::wait_end(w).ok());
  }
}

Task<bool> listen_after(Broadcast changes, CancellationToken token) {
  auto listener = changes.listen();
  token.cancel();
  co_return co_await listener.wait(token);
}

TEST(Broadcast, KeepsNothingForLaterListeners) {
  Runtime runtime({.threads = 2});
  Broadcast changes;
  changes.notify_all();
  auto woke = run(runtime, listen_after(changes, CancellationToken{}));
  ASSERT_TRUE(woke.ok());
  EXPECT_FALSE(woke.value());
}

}  // namespace
}  // namespace kovra::async

namespace kovra::async {
namespace {

// The lock at once or not at all, and a wait for it that a cancellation ends empty-handed.
Task<std::vector<bool>> lock_script() {
  std::vector<bool> seen;
  AsyncMutex mutex;
  auto first = mutex.try_hold();
  seen.push_back(bool(first));
  seen.push_back(bool(mutex.try_hold()));  // taken
  CancellationToken token;
  token.cancel();
  auto refused = co_await mutex.hold(token);
  seen.push_back(bool(refused));
  first.release();
  auto second = co_await mutex.hold(token);  // free: a cancelled waiter still takes a free lock
  seen.push_back(bool(second));
  co_return seen;
}

TEST(AsyncMutex, TryAndCancellableHold) {
  Runtime runtime({.threads = 2});
  auto seen = testing::run(runtime, lock_script());
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen.value(), (std::vector<bool>{true, false, false, true}));
}

}  // namespace
}  // namespace kovra::async
