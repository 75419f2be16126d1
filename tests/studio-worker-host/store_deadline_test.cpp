// The two guards of a store against a stopped action: a statement that runs past the action's
// deadline is interrupted, and a transaction whose ROLLBACK never ran (the action was stopped) is
// rolled back so the runtime's own connection can write again.

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kovra/base/sqlite.hpp"
#include "worker_host_fixture.hpp"

namespace kovra::studio_worker_host::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c";

class StoreDeadlineTest : public ScratchTest {
 protected:
  // The runtime's side: a connection as it opens a store, without waiting for locks.
  sqlite::Database runtime_connection() {
    auto db = sqlite::Database::open((root_ / "main.sqlite").string());
    EXPECT_TRUE(db);
    db->busy_timeout(0);
    return std::move(db).value();
  }
};

TEST_F(StoreDeadlineTest, AnEndlessStatementStopsOnceTheDeadlineHasPassed) {
  open_main();
  std::thread deadline([this] {
    std::this_thread::sleep_for(milliseconds(200));
    clock_.past = true;
  });
  const auto start = steady_clock::now();
  EXPECT_EQ(all(kEndless), "error: interrupted");
  const auto took = steady_clock::now() - start;
  deadline.join();
  EXPECT_GE(took, milliseconds(190));
  EXPECT_LT(took, milliseconds(5000));
  // The connection serves the next action once the deadline is gone.
  clock_.past = false;
  EXPECT_EQ(all("SELECT 1 AS a"), R"([{"a":1}])");
}

TEST_F(StoreDeadlineTest, AStoppedActionsTransactionIsRolledBackSoTheRuntimeCanWrite) {
  open_main();
  ASSERT_EQ(run("CREATE TABLE notes(body)"), R"({"changes":0,"lastInsertRowid":0})");
  ASSERT_EQ(run("BEGIN IMMEDIATE"), R"({"changes":0,"lastInsertRowid":0})");
  ASSERT_EQ(run("INSERT INTO notes VALUES ('half done')"), R"({"changes":1,"lastInsertRowid":1})");
  clock_.past = true;  // the action was stopped here, its ROLLBACK never ran

  sqlite::Database runtime = runtime_connection();
  EXPECT_FALSE(runtime.exec("BEGIN IMMEDIATE")) << "the open transaction holds the write lock";

  rollback_open_transactions(stores_);
  EXPECT_TRUE(runtime.exec("BEGIN IMMEDIATE"));
  EXPECT_TRUE(runtime.exec("COMMIT"));
  clock_.past = false;
  EXPECT_EQ(all("SELECT count(*) AS n FROM notes"), R"([{"n":0}])");
}

TEST_F(StoreDeadlineTest, ATransactionOfANormalActionStaysOpenAndLocksAreWaitedFor) {
  open_main();
  ASSERT_EQ(run("CREATE TABLE notes(body)"), R"({"changes":0,"lastInsertRowid":0})");
  ASSERT_EQ(run("BEGIN"), R"({"changes":0,"lastInsertRowid":0})");
  ASSERT_EQ(run("INSERT INTO notes VALUES ('kept')"), R"({"changes":1,"lastInsertRowid":1})");
  // Later calls run inside it until the core commits.
  EXPECT_TRUE(stores_.at("main")->in_transaction());
  ASSERT_EQ(run("COMMIT"), R"({"changes":1,"lastInsertRowid":1})");

  // The worker waits for the runtime's write lock instead of failing at once.
  sqlite::Database runtime = runtime_connection();
  ASSERT_TRUE(runtime.exec("BEGIN IMMEDIATE"));
  std::thread release([&runtime] {
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(runtime.exec("COMMIT"));
  });
  EXPECT_EQ(run("INSERT INTO notes VALUES ('after')"), R"({"changes":1,"lastInsertRowid":2})");
  release.join();
}

}  // namespace
}  // namespace kovra::studio_worker_host::testing
