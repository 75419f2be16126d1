// The history index in the real state database: created by the schema step, fed by the feeder
// over the store's mutex, and left alone while a request holds that mutex; the feeder's commits
// alone skip the disk's sync.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "kovra/runtime/store/connection_state.hpp"
#include "kovra/runtime/store/history_index.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;

// The state database in `dir` with the history index's schema step, opened as the runtime does.
std::shared_ptr<Store> open_with_history_index(const TempDir& dir) {
  auto opened =
      program::open_state_database(dir / "state.sqlite", key_text(kTestKey), {}, history_index::schema_hooks());
  EXPECT_TRUE(opened.has_value()) << opened.error().message;
  return opened ? std::make_shared<Store>(std::move(*opened)) : nullptr;
}

std::int64_t count(const Store& store, std::string_view sql) {
  auto locked = lock_for_test(store);
  auto value = locked.connection().query_int64(sql);
  EXPECT_TRUE(value.has_value());
  return value ? *value : -1;
}

TEST(StoreHistoryIndex, SchemaStepCreatesTheIndexAndTheFeederFillsIt) {
  TempDir dir;
  auto store = open_with_history_index(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(count(*store, "SELECT version FROM history_meta WHERE layout='desktop'"), 3);

  {
    auto locked = lock_for_test(*store);
    exec_ok(locked.connection(),
            "INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) VALUES('c1','r1','message',"
            "'{\"role\":\"user\",\"parts\":[{\"kind\":\"text\",\"text\":\"find the invoice\"}]}','now')");
    EXPECT_FALSE(try_lock_for_test(*store).has_value());
  }
  EXPECT_TRUE(try_lock_for_test(*store).has_value());

  auto feeder = history_index::start_feeder(store);
  ASSERT_TRUE(feeder.has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count(*store, "SELECT COUNT(*) FROM history_pending") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM history_terms WHERE history_terms MATCH 'invoice'"), 1);
  feeder->reset();
}

// Runs that keep the store busy, a job every few milliseconds and never the quiet moment the
// feeder waits for, still leave it its share: the index moves between their jobs.
TEST(StoreHistoryIndex, TheFeederIndexesBetweenTheJobsOfAStoreNeverQuiet) {
  TempDir dir;
  auto store = open_with_history_index(dir);
  ASSERT_TRUE(store);
  constexpr int kEntries = 40;
  {
    auto locked = lock_for_test(*store);
    for (int i = 0; i < kEntries; ++i) {
      exec_ok(locked.connection(),
              "INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) VALUES('c1','r1','message',"
              "'{\"role\":\"user\",\"parts\":[{\"kind\":\"text\",\"text\":\"busy invoice " +
                  std::to_string(i) + "\"}]}','now')");
    }
  }
  std::atomic<bool> done{false};
  std::thread jobs([&] {
    while (!done) {
      {
        auto locked = lock_for_test(*store);
        locked.state().job_taken = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  });
  auto feeder = history_index::start_feeder(store);
  ASSERT_TRUE(feeder.has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count(*store, "SELECT COUNT(*) FROM history_pending") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  done = true;
  jobs.join();
  EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM history_pending"), 0);
  EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM history_terms WHERE history_terms MATCH 'invoice'"), kEntries);
  feeder->reset();
}

int refuse_rollback(void*, int action, const char* what, const char*, const char*, const char*) {
  return action == SQLITE_TRANSACTION && what != nullptr && std::string_view(what) == "ROLLBACK" ? SQLITE_DENY
                                                                                                  : SQLITE_OK;
}

// Until `done` holds for the store, read under its mutex between the feeder's turns; false after
// 20 s.
bool eventually(const Store& store, const std::function<bool(Store::Locked&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      auto locked = lock_for_test(store);
      if (done(locked)) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::int64_t synchronous(Store::Locked& locked) {
  auto level = locked.connection().query_int64("PRAGMA synchronous");
  return level ? *level : -1;
}

// Every commit of the store syncs the log but the feeder's, whose hold lowers the level for its
// turn and puts it back as it lets go. A turn whose rollback SQLite refuses leaves its transaction
// open, where no level can be set: the level stays low only until a later hold can end it.
TEST(StoreHistoryIndex, TheFeedersHoldPutsTheStoresSynchronisationBack) {
  constexpr std::int64_t kFull = 2;
  constexpr std::int64_t kNormal = 1;
  TempDir dir;
  auto store = open_with_history_index(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(count(*store, "PRAGMA synchronous"), kFull);
  const auto append = [&](std::string_view conversation, std::string_view payload) {
    auto locked = lock_for_test(*store);
    exec_ok(locked.connection(), "INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) VALUES('" +
                                     std::string(conversation) + "','r1','message','" + std::string(payload) +
                                     "','now')");
  };
  append("c1", R"({"role":"user","parts":[{"kind":"text","text":"find the invoice"}]})");
  auto feeder = history_index::start_feeder(store);
  ASSERT_TRUE(feeder.has_value());
  EXPECT_TRUE(eventually(*store, [](Store::Locked& locked) {
    auto pending = locked.connection().query_int64("SELECT COUNT(*) FROM history_pending");
    return pending && *pending == 0;
  }));
  EXPECT_EQ(count(*store, "PRAGMA synchronous"), kFull);

  {
    auto locked = lock_for_test(*store);
    sqlite3_set_authorizer(locked.connection().handle(), refuse_rollback, nullptr);
  }
  append("c2", R"({"role":"user","parts":7})");
  EXPECT_TRUE(eventually(*store, [](Store::Locked& locked) { return !locked.connection().autocommit(); }));
  EXPECT_EQ(count(*store, "PRAGMA synchronous"), kNormal);
  {
    auto locked = lock_for_test(*store);
    sqlite3_set_authorizer(locked.connection().handle(), nullptr, nullptr);
  }
  EXPECT_TRUE(eventually(*store, [](Store::Locked& locked) {
    return locked.connection().autocommit() && synchronous(locked) == kFull;
  }));
  feeder->reset();
}

}  // namespace
}  // namespace kovra::runtime::store
