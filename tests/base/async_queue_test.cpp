#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async_test_support.hpp"
#include "kovra/base/async/queue.hpp"
#include "kovra/base/async/runtime.hpp"

namespace kovra::async {
namespace {

using testing::run;
using Item = std::pair<int, int>;  // producer, sequence number

Task<std::vector<Item>> drain(Queue<Item> queue) {
  std::vector<Item> got;
  while (auto item = co_await queue.pop()) got.push_back(*item);
  co_return got;
}

// Producers on plain threads, one consumer task: every item arrives once, each producer's items
// in the order it pushed them, and the consumer ends when the queue is closed and empty.
TEST(Queue, ManyProducersOneConsumerKeepsEachProducersOrder) {
  Runtime runtime({.threads = 4});
  for (int round = 0; round < 10; ++round) {
    Queue<Item> queue;
    auto consumer = spawn(runtime.executor(), drain(queue));
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([queue, p] {
        for (int n = 0; n < 500; ++n) ASSERT_TRUE(queue.push({p, n}));
      });
    }
    for (auto& t : producers) t.join();
    queue.close();
    auto got = testing::wait_end(consumer);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got.value().size(), 2000u);
    std::vector<int> next(4, 0);
    for (const auto& [p, n] : got.value()) EXPECT_EQ(n, next[p]++);
  }
}

Task<int> count_items(Queue<Item> queue, std::shared_ptr<std::vector<std::atomic<int>>> seen) {
  int count = 0;
  while (auto item = co_await queue.pop()) {
    ++(*seen)[static_cast<std::size_t>(item->first * 500 + item->second)];
    ++count;
  }
  co_return count;
}

// Several consumers compete: no item is lost or delivered twice, and no consumer sleeps while
// items wait.
TEST(Queue, CompetingConsumersTakeEachItemOnce) {
  Runtime runtime({.threads = 4});
  for (int round = 0; round < 10; ++round) {
    Queue<Item> queue;
    auto seen = std::make_shared<std::vector<std::atomic<int>>>(2000);
    std::vector<JoinHandle<int>> consumers;
    for (int c = 0; c < 3; ++c) consumers.push_back(spawn(runtime.executor(), count_items(queue, seen)));
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([queue, p] {
        for (int n = 0; n < 500; ++n) queue.push({p, n});
      });
    }
    for (auto& t : producers) t.join();
    queue.close();
    int total = 0;
    for (auto& c : consumers) total += testing::wait_end(c).value();
    EXPECT_EQ(total, 2000);
    for (const auto& s : *seen) ASSERT_EQ(s.load(), 1);
  }
}

Task<std::vector<std::string>> after_close(Queue<std::string> queue) {
  std::vector<std::string> got;
  queue.push("a");
  queue.push("b");
  queue.close();
  got.push_back(queue.push("c") ? "pushed after close" : "refused");
  while (auto item = co_await queue.pop()) got.push_back(*item);
  got.push_back(queue.try_pop() ? "item" : "end");
  co_return got;
}

TEST(Queue, CloseRefusesNewItemsButDeliversQueuedOnes) {
  Runtime runtime({.threads = 2});
  auto got = run(runtime, after_close(Queue<std::string>{}));
  EXPECT_EQ(got.value(), (std::vector<std::string>{"refused", "a", "b", "end"}));
}

Task<Received<int>> pop_with(Queue<int> queue, CancellationToken token) {
  co_return co_await queue.pop(token);
}

TEST(Queue, PopWithTokenLooksAtItemsFirst) {
  struct Case {
    const char* name;
    bool item_queued;
    bool closed;
    ReceiveStatus expected;
  };
  const Case cases[] = {
      {"item and cancelled token", true, false, ReceiveStatus::item},
      {"item, closed and cancelled", true, true, ReceiveStatus::item},
      {"closed and empty, cancelled", false, true, ReceiveStatus::closed},
      {"empty and cancelled", false, false, ReceiveStatus::cancelled},
  };
  Runtime runtime({.threads = 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue<int> queue;
    if (c.item_queued) queue.push(7);
    if (c.closed) queue.close();
    CancellationToken token;
    token.cancel();
    auto got = run(runtime, pop_with(queue, token)).value();
    EXPECT_EQ(got.status, c.expected);
    EXPECT_EQ(got.item.has_value(), c.expected == ReceiveStatus::item);
  }
}

// An item pushed while the pop is being cancelled is either taken by that pop or still queued.
TEST(Queue, CancellingAPopNeverLosesAnItem) {
  Runtime runtime({.threads = 4});
  for (int i = 0; i < 300; ++i) {
    Queue<int> queue;
    CancellationToken token;
    auto popping = spawn(runtime.executor(), pop_with(queue, token));
    std::thread pusher([queue] { queue.push(1); });
    token.cancel();
    pusher.join();
    auto got = testing::wait_end(popping).value();
    if (got.status == ReceiveStatus::item) {
      EXPECT_EQ(got.item, std::optional<int>(1));
      EXPECT_EQ(queue.size(), 0u);
    } else {
      EXPECT_EQ(got.status, ReceiveStatus::cancelled);
      EXPECT_EQ(queue.try_pop(), std::optional<int>(1));
    }
  }
}

}  // namespace
}  // namespace kovra::async
