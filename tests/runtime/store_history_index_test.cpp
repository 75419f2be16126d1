// The history index in the real state database: created by the schema step, fed by the feeder
// over the store's mutex, and left alone while a request holds that mutex; the feeder's commits
// alone skip the disk's sync.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "kovra/agent_history/index_heal.hpp"
#include "kovra/agent_history/reconcile.hpp"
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

// Reconciles the scope until its index is complete; false on a failure.
bool index_scope(sqlite::Database& db, std::string_view scope) {
  for (int step = 0; step < 100; ++step) {
    auto done = agent_history::index::reconcile(db, agent_history::IndexLayout::desktop, scope, {});
    if (!done) {
      ADD_FAILURE() << done.error().message;
      return false;
    }
    if (done->at("complete") == json::Value(true)) return true;
  }
  return false;
}

void append_entry(sqlite::Database& db, std::string_view text) {
  exec_ok(db, "INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) VALUES('c1','r1','message',"
              "'{\"role\":\"user\",\"parts\":[{\"kind\":\"text\",\"text\":\"" +
                  std::string(text) + "\"}]}','now')");
}

// The entries of the scope whose documents each word index finds for `word`, as "terms|trigrams".
std::string found(sqlite::Database& db, std::string_view word) {
  const std::string w(word);
  auto text = db.query_text(
      "SELECT (SELECT COUNT(DISTINCT d.sequence) FROM history_terms JOIN history_documents d ON "
      "d.id=history_terms.rowid WHERE history_terms MATCH '" + w + "' AND d.scope='c1')||'|'||"
      "(SELECT COUNT(DISTINCT d.sequence) FROM history_trigrams JOIN history_documents d ON "
      "d.id=history_trigrams.rowid WHERE history_trigrams MATCH '" + w + "' AND d.scope='c1')");
  return text && *text ? **text : "error";
}

// A folder whose history index lost one of its objects while the runtime went on writing (an entry
// added, one changed, one removed, as far as the loss let them be written): the next open makes it
// again and fills in what it missed, so that both word indexes find every entry as the journal now
// reads, agree with the documents, and a later check finds nothing to make.
TEST(StoreHistoryIndex, AnOpenHealsEveryObjectOfTheHistoryIndex) {
  const std::vector<std::string> dropped = {
      "TRIGGER history_documents_insert", "TRIGGER history_documents_delete", "TRIGGER retrieval_source_insert",
      "TRIGGER retrieval_source_update",  "TRIGGER retrieval_source_delete",  "TRIGGER retrieval_output_insert",
      "TRIGGER retrieval_output_update",  "TRIGGER retrieval_output_delete",  "TABLE history_terms",
      "TABLE history_trigrams",           "TABLE history_terms_data",         "TABLE history_trigrams_config",
      "TABLE history_documents",          "TABLE history_state",              "TABLE history_pending",
      "TABLE history_progress",           "TABLE history_gaps",               "TABLE history_queries",
      "TABLE history_hits",               "INDEX history_documents_key",      "INDEX history_documents_scope",
      "INDEX history_documents_output",   "INDEX history_gaps_output",        "INDEX history_queries_scope",
      "INDEX history_documents_of_output",
  };
  for (const auto& object : dropped) {
    SCOPED_TRACE(object);
    TempDir dir;
    {
      auto store = open_with_history_index(dir);
      ASSERT_TRUE(store);
      auto locked = lock_for_test(*store);
      auto& db = locked.connection();
      append_entry(db, "zebra one");
      append_entry(db, "zebra gone");
      ASSERT_TRUE(index_scope(db, "c1"));
      exec_ok(db, "DROP " + object);
      // The writes go on without it, as far as they can.
      (void)db.exec("INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) VALUES('c1','r1',"
                    "'message','{\"role\":\"user\",\"parts\":[{\"kind\":\"text\",\"text\":\"zebra two\"}]}',"
                    "'now')");
      (void)db.exec("UPDATE transcript SET payload='{\"role\":\"user\",\"parts\":[{\"kind\":\"text\",\"text\":"
                    "\"zebra edited\"}]}' WHERE sequence=1");
      (void)db.exec("DELETE FROM transcript WHERE sequence=2");
      for (int step = 0; step < 10; ++step) {
        (void)agent_history::index::reconcile(db, agent_history::IndexLayout::desktop, "c1", {});
      }
    }
    auto store = open_with_history_index(dir);
    ASSERT_TRUE(store);
    auto locked = lock_for_test(*store);
    auto& db = locked.connection();
    append_entry(db, "zebra three");
    ASSERT_TRUE(index_scope(db, "c1"));
    for (const char* word : {"zebra", "edited", "gone", "two"}) {
      auto entries = db.query_int64("SELECT COUNT(*) FROM transcript WHERE payload LIKE '%" + std::string(word) + "%'");
      ASSERT_TRUE(entries);
      EXPECT_EQ(found(db, word), std::to_string(*entries) + "|" + std::to_string(*entries)) << word;
    }
    for (const char* index : {"history_terms", "history_trigrams"}) {
      const std::string name(index);
      auto checked = db.exec("INSERT INTO " + name + "(" + name + ", rank) VALUES('integrity-check', 1)");
      EXPECT_TRUE(checked) << index << ": " << checked.error().message;
    }
    auto healed = agent_history::index::heal(db, agent_history::IndexLayout::desktop);
    ASSERT_TRUE(healed) << healed.error().message;
    EXPECT_EQ(healed->remade.size(), 0u) << healed->remade.front().name;
    EXPECT_EQ(healed->unmade.size(), 0u) << healed->unmade.front().name << ": " << healed->unmade.front().error;
  }
}

// The check on a database that lacks nothing: nothing made, nothing written.
TEST(StoreHistoryIndex, TheHealOfACompleteIndexMakesNothing) {
  TempDir dir;
  auto store = open_with_history_index(dir);
  ASSERT_TRUE(store);
  auto locked = lock_for_test(*store);
  const auto before = sqlite3_total_changes(locked.connection().handle());
  auto healed = agent_history::index::heal(locked.connection(), agent_history::IndexLayout::desktop);
  ASSERT_TRUE(healed) << healed.error().message;
  EXPECT_TRUE(healed->remade.empty());
  EXPECT_TRUE(healed->refilled.empty());
  EXPECT_EQ(sqlite3_total_changes(locked.connection().handle()), before);
}

}  // namespace
}  // namespace kovra::runtime::store
