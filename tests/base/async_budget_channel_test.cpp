#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "kovra/base/async/budget_channel.hpp"
#include "kovra/base/async/runtime.hpp"

namespace kovra::async {
namespace {

using testing::run;
constexpr std::uint64_t stream_budget = 33554432;

TEST(BudgetChannel, AcceptsUpToExactlyTheBudget) {
  struct Case {
    const char* name;
    std::uint64_t already_pending;
    std::uint64_t weight;
    bool closed;
    SendStatus expected;
  };
  const Case cases[] = {
      {"whole budget on an empty channel", 0, stream_budget, false, SendStatus::accepted},
      {"heavier than the budget, empty channel", 0, stream_budget + 1, false, SendStatus::over_budget},
      {"fills the budget exactly", stream_budget - 100, 100, false, SendStatus::accepted},
      {"one byte over", stream_budget - 99, 100, false, SendStatus::over_budget},
      {"full budget, weightless item", stream_budget, 0, false, SendStatus::accepted},
      {"largest weight there is", 1, UINT64_MAX, false, SendStatus::over_budget},
      {"closed", 0, 1, true, SendStatus::closed},
      {"closed and over budget", stream_budget, 1, true, SendStatus::over_budget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BudgetChannel<int> channel(stream_budget);
    if (c.already_pending) {
      ASSERT_EQ(channel.try_send(0, c.already_pending), SendStatus::accepted);
    }
    if (c.closed) channel.close();
    EXPECT_EQ(channel.try_send(1, c.weight), c.expected);
    const std::uint64_t added = c.expected == SendStatus::accepted ? c.weight : 0;
    EXPECT_EQ(channel.pending(), c.already_pending + added);
  }
}

TEST(BudgetChannel, ReleasingMakesRoomAgain) {
  BudgetChannel<int> channel(100);
  ASSERT_EQ(channel.try_send(1, 100), SendStatus::accepted);
  EXPECT_EQ(channel.try_send(2, 1), SendStatus::over_budget);
  auto taken = channel.try_receive();
  ASSERT_TRUE(taken);
  EXPECT_EQ(channel.try_send(2, 1), SendStatus::over_budget);  // taken, not yet released
  channel.release(taken->weight);
  EXPECT_EQ(channel.try_send(2, 1), SendStatus::accepted);
  EXPECT_EQ(channel.pending(), 1u);

  // A weight released twice leaves the total at zero rather than wrapping around.
  channel.release(taken->weight);
  EXPECT_EQ(channel.pending(), 0u);
  EXPECT_EQ(channel.try_send(3, 100), SendStatus::accepted);
}

struct Tally {
  std::atomic<std::uint64_t> received_weight{0};
  std::atomic<std::uint64_t> items{0};
  std::atomic<bool> over_budget_seen{false};
};

// Receives until the channel ends; while holding each item, checks that the bytes in flight never
// exceed the budget.
Task<void> consume(BudgetChannel<int> channel, std::shared_ptr<Tally> tally) {
  while (auto got = co_await channel.receive()) {
    if (channel.pending() > channel.budget()) tally->over_budget_seen = true;
    tally->received_weight += got->weight;
    ++tally->items;
    channel.release(got->weight);
  }
}

TEST(BudgetChannel, ConcurrentTrySendNeverExceedsTheBudget) {
  Runtime runtime({.threads = 4});
  for (int round = 0; round < 20; ++round) {
    BudgetChannel<int> channel(1000);
    auto tally = std::make_shared<Tally>();
    auto consumer = spawn(runtime.executor(), consume(channel, tally));
    std::atomic<std::uint64_t> accepted_weight{0}, accepted_items{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&, s] {
        std::mt19937 random(static_cast<unsigned>(round * 7 + s));
        for (int i = 0; i < 1000; ++i) {
          const std::uint64_t w = 1 + random() % 400;
          if (channel.try_send(i, w) == SendStatus::accepted) {
            accepted_weight += w;
            ++accepted_items;
          }
        }
      });
    }
    for (auto& t : senders) t.join();
    channel.close();
    ASSERT_TRUE(testing::wait_end(consumer).ok());
    EXPECT_FALSE(tally->over_budget_seen.load());
    EXPECT_EQ(tally->items.load(), accepted_items.load());
    EXPECT_EQ(tally->received_weight.load(), accepted_weight.load());
    EXPECT_EQ(channel.pending(), 0u);
  }
}

Task<SendStatus> send_one(BudgetChannel<int> channel, std::uint64_t weight, CancellationToken token) {
  co_return co_await channel.send(7, weight, token);
}

TEST(BudgetChannel, WaitingSendResumesWhenRoomIsReleased) {
  Runtime runtime({.threads = 4});
  for (int i = 0; i < 200; ++i) {
    BudgetChannel<int> channel(10);
    ASSERT_EQ(channel.try_send(1, 6), SendStatus::accepted);
    auto sending = spawn(runtime.executor(), send_one(channel, 6, CancellationToken{}));
    auto first = channel.try_receive();
    ASSERT_TRUE(first);
    channel.release(first->weight);
    EXPECT_EQ(testing::wait_end(sending).value(), SendStatus::accepted);
    EXPECT_EQ(channel.pending(), 6u);
    auto second = channel.try_receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->item, 7);
  }
}

TEST(BudgetChannel, WaitingSendEnds) {
  struct Case {
    const char* name;
    std::uint64_t weight;
    bool cancel;
    bool close;
    SendStatus expected;
  };
  const Case cases[] = {
      {"heavier than the whole budget: refused at once", 11, false, false, SendStatus::over_budget},
      {"cancelled while waiting", 6, true, false, SendStatus::cancelled},
      {"closed while waiting", 6, false, true, SendStatus::closed},
  };
  Runtime runtime({.threads = 4});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 100; ++i) {
      BudgetChannel<int> channel(10);
      ASSERT_EQ(channel.try_send(1, 6), SendStatus::accepted);
      CancellationToken token;
      auto sending = spawn(runtime.executor(), send_one(channel, c.weight, token));
      if (c.cancel) token.cancel();
      if (c.close) channel.close();
      EXPECT_EQ(testing::wait_end(sending).value(), c.expected);
      EXPECT_EQ(channel.pending(), 6u);
    }
  }
}

Task<void> send_many(BudgetChannel<int> channel, int count, std::uint64_t weight) {
  for (int i = 0; i < count; ++i) {
    if (co_await channel.send(i, weight, CancellationToken{}) != SendStatus::accepted) co_return;
  }
}

TEST(BudgetChannel, WaitingSendersAllGetThrough) {
  Runtime runtime({.threads = 4});
  for (int round = 0; round < 5; ++round) {
    BudgetChannel<int> channel(50);
    auto tally = std::make_shared<Tally>();
    auto consumer = spawn(runtime.executor(), consume(channel, tally));
    std::vector<JoinHandle<void>> senders;
    for (std::uint64_t w = 1; w <= 4; ++w)
      senders.push_back(spawn(runtime.executor(), send_many(channel, 100, w * 10)));
    for (auto& s : senders) ASSERT_TRUE(testing::wait_end(s).ok());
    channel.close();
    ASSERT_TRUE(testing::wait_end(consumer).ok());
    EXPECT_FALSE(tally->over_budget_seen.load());
    EXPECT_EQ(tally->items.load(), 400u);
    EXPECT_EQ(tally->received_weight.load(), 100u * (10 + 20 + 30 + 40));
  }
}

}  // namespace
}  // namespace kovra::async
