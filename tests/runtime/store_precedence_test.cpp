// A job whose holds go `ahead` takes the store before every job in turn that waits with it, also
// one already blocked on the mutex when it came; a job in turn never goes before it.

#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "runtime/state_test_support.hpp"
#include "runtime/store_lock.hpp"

namespace kovra::runtime::store {
namespace {

using store::testing::open_state;
using store::testing::TempDir;

// Waits until `count` holds are blocked on the store's mutex.
bool wait_for_waiting(const Store& store, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (LockForTests::holds_waiting(store) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(StorePrecedence, AnAheadJobGoesBeforeTheJobsInTurnThatWait) {
  struct Case {
    const char* name;
    int in_turn_before;  // jobs in turn blocked on the mutex before the ahead job comes
    int in_turn_after;   // jobs in turn that come after it
  };
  const Case cases[] = {
      {"one blocked before it", 1, 0},
      {"two blocked before it, one after", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = std::make_shared<Store>(open_state(dir / "state.sqlite"));
    const int in_turn = c.in_turn_before + c.in_turn_after;
    async::Runtime pool{async::RuntimeOptions{1, static_cast<std::size_t>(in_turn)}};
    async::Runtime lane{async::RuntimeOptions{1, 1}};
    auto feed = std::make_shared<EventFeed>([](std::span<json::Object>) {});
    auto jobs = std::make_shared<Jobs>(Jobs{store, feed, pool.blocking_executor()});
    auto ahead = std::make_shared<Jobs>(Jobs{store, feed, lane.blocking_executor(), Precedence::ahead});

    std::mutex order_mutex;
    std::vector<std::string> order;
    auto mark = [&](std::string who) {
      return [&, who](Store::Locked&) -> Result<void> {
        std::lock_guard held(order_mutex);
        order.push_back(who);
        return ok();
      };
    };
    std::vector<async::JoinHandle<Result<void>>> handles;
    {
      auto holding = lock_for_test(*store);
      for (int i = 0; i < c.in_turn_before; ++i) {
        handles.push_back(async::spawn(pool.executor(), run_job(jobs, JobKind::read, mark("in turn"))));
        ASSERT_TRUE(wait_for_waiting(*store, i + 1));
      }
      handles.push_back(async::spawn(lane.executor(), run_job(ahead, JobKind::read, mark("ahead"))));
      ASSERT_TRUE(wait_for_waiting(*store, c.in_turn_before + 1));
      for (int i = 0; i < c.in_turn_after; ++i) {
        handles.push_back(async::spawn(pool.executor(), run_job(jobs, JobKind::read, mark("in turn"))));
        ASSERT_TRUE(wait_for_waiting(*store, c.in_turn_before + 2 + i));
      }
    }
    for (auto& handle : handles) EXPECT_TRUE(static_cast<bool>(handle.join_blocking()->value()));
    ASSERT_EQ(order.size(), static_cast<std::size_t>(in_turn + 1));
    EXPECT_EQ(order.front(), "ahead");
  }
}

}  // namespace
}  // namespace kovra::runtime::store
