// The event feed: appends, the cursor, pages in read order, and delivery only after commit.

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "kovra/runtime/store/events.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;

std::vector<std::string> keys(const json::Object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.emplace_back(m.key());
  return out;
}

TEST(StateEvents, AppendsAreReadBackInPagesOf500InReadOrder) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  ASSERT_EQ(*event_cursor(store), 0);
  ASSERT_TRUE(events_after(store, 0)->empty());

  json::Object payload;
  payload["b"] = 1;
  payload["a"] = "x";
  auto first = append_event(store, "mcp.changed", "", "", payload);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(keys(*first), (std::vector<std::string>{"protocol_version", "id", "sequence", "kind", "conversation_id",
                                                     "run_id", "data"}));
  EXPECT_EQ(first->at("sequence").as_int64(), 1);
  EXPECT_EQ(first->at("id").as_string().size(), 36u);
  auto page = events_after(store, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  const auto& read = page->at(0).as_object();
  EXPECT_EQ(keys(read), (std::vector<std::string>{"protocol_version", "sequence", "id", "conversation_id", "run_id",
                                                   "kind", "data"}));
  EXPECT_EQ(json::to_string(read.at("data")), R"({"b":1,"a":"x"})");
  EXPECT_EQ(read.at("conversation_id"), "");

  exec_ok(store.connection(), "BEGIN");
  for (int i = 0; i < 1199; ++i) ASSERT_TRUE(append_event(store, "k", "c", "r", json::Value(i)));
  exec_ok(store.connection(), "COMMIT");
  std::int64_t after = 0;
  std::vector<std::size_t> sizes;
  for (;;) {
    auto p = events_after(store, after);
    ASSERT_TRUE(p);
    if (p->empty()) break;
    sizes.push_back(p->size());
    EXPECT_EQ(p->front().at("sequence").as_int64(), after + 1);
    after = p->back().at("sequence").as_int64();
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));
}

TEST(StateEvents, TheCursorKeepsTheHighestSequenceAndBadPayloadsReadAsNull) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_event(store, "k", "c", "r", json::Value(i)));
  exec_ok(store.connection(),
          "DELETE FROM runtime_events WHERE sequence=3; UPDATE runtime_events SET payload='{} x' WHERE sequence=2");
  EXPECT_EQ(*event_cursor(store), 3);
  EXPECT_EQ(append_event(store, "k", "c", "r", json::Value())->at("sequence").as_int64(), 4);
  auto page = events_after(store, 1);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->at(0).at("data").is_null());
}

// The app receives an event only once its transaction committed: a rolled-back event never
// reaches it, and the sequence SQLite hands out again after the rollback is seen once only. What
// one hold settled reaches the deliverer once that hold let the store go, never before.
TEST(StateEvents, TheFeedDeliversCommittedEventsOnly) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  std::vector<std::int64_t> delivered;
  EventFeed feed([&](std::span<const json::Object> records) {
    for (const auto& record : records) delivered.push_back(record.at("sequence").as_int64());
  });

  {
    auto store = lock_for_test(handle);
    ASSERT_TRUE(feed.publish(store, "a", "", "", json::Value(1)));
    EXPECT_TRUE(delivered.empty());  // the store is still held
  }
  EXPECT_EQ(delivered, std::vector<std::int64_t>{1});
  {
    auto store = lock_for_test(handle);
    {
      auto tx = store.transaction();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(feed.publish(store, "b", "", "", json::Value(2)));
      EXPECT_TRUE(feed.settle(store));  // still inside the transaction: nothing goes out
      ASSERT_TRUE(tx->rollback());
    }
    ASSERT_TRUE(feed.settle(store));
    EXPECT_EQ(*event_cursor(store), 1);
  }
  EXPECT_EQ(delivered, std::vector<std::int64_t>{1});
  {
    auto store = lock_for_test(handle);
    {
      auto tx = store.transaction();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(feed.publish(store, "c", "", "", json::Value(3)));
      ASSERT_TRUE(tx->commit());
    }
    ASSERT_TRUE(feed.settle(store));
    EXPECT_EQ(feed.held(), 0u);
  }
  EXPECT_EQ(delivered, (std::vector<std::int64_t>{1, 2}));

  // A run of held events settled together: one taken back by a savepoint inside the transaction
  // is skipped, and the number it had goes to the next event.
  {
    auto store = lock_for_test(handle);
    {
      auto tx = store.transaction();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(feed.publish(store, "d", "", "", json::Value(4)));
      ASSERT_TRUE(store.connection().exec("SAVEPOINT piece"));
      ASSERT_TRUE(feed.publish(store, "e", "", "", json::Value(5)));
      ASSERT_TRUE(store.connection().exec("ROLLBACK TO piece"));
      ASSERT_TRUE(store.connection().exec("RELEASE piece"));
      ASSERT_TRUE(tx->commit());
    }
    ASSERT_TRUE(feed.settle(store));
  }
  EXPECT_EQ(delivered, (std::vector<std::int64_t>{1, 2, 3}));
  {
    auto store = lock_for_test(handle);
    ASSERT_TRUE(feed.publish(store, "f", "", "", json::Value(6)));
    EXPECT_EQ(feed.held(), 0u);
  }
  EXPECT_EQ(delivered, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace kovra::runtime::store
