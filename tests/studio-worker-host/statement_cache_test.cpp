// The statement cache: 16 statements per store, keyed by the trimmed text, the least recently used
// dropped first. What the connection has compiled is read from SQLite's own list of statements.

#include <sqlite3.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "worker_host_fixture.hpp"

namespace kovra::studio_worker_host::testing {
namespace {

class StatementCacheTest : public ScratchTest {
 protected:
  std::set<std::string> compiled() const {
    std::set<std::string> out;
    sqlite3* db = stores_.at("main")->handle();
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
      out.insert(sqlite3_sql(s));
    }
    return out;
  }
  static std::string text(int n) { return "SELECT " + std::to_string(n) + " AS v"; }
};

TEST_F(StatementCacheTest, KeepsTheSixteenMostRecentlyUsedByTrimmedText) {
  open_main();
  for (int n = 0; n < 16; ++n) ASSERT_EQ(all(text(n)), "[{\"v\":" + std::to_string(n) + "}]");
  EXPECT_EQ(stores_.at("main")->cached_statements(), 16u);

  // White space around the text finds the same statement.
  const sqlite3_stmt* first = sqlite3_next_stmt(stores_.at("main")->handle(), nullptr);
  EXPECT_EQ(all(" \n\t" + text(0) + "  \n"), R"([{"v":0}])");
  EXPECT_EQ(stores_.at("main")->cached_statements(), 16u);
  EXPECT_EQ(compiled().size(), 16u);
  EXPECT_NE(first, nullptr);

  // Statement 0 was used last, so the 17th text drops statement 1.
  EXPECT_EQ(all(text(16)), R"([{"v":16}])");
  const std::set<std::string> kept = compiled();
  EXPECT_EQ(kept.size(), 16u);
  EXPECT_TRUE(kept.contains(text(0)));
  EXPECT_FALSE(kept.contains(text(1)));
  EXPECT_TRUE(kept.contains(text(16)));
}

TEST_F(StatementCacheTest, AFailedCallLeavesItsStatementReusableAndUnbound) {
  open_main();
  ASSERT_EQ(run("CREATE TABLE t(a, b)"), R"({"changes":0,"lastInsertRowid":0})");
  const std::string insert = "INSERT INTO t VALUES (?, ?)";
  EXPECT_EQ(run(insert, "[1]"), "error: Wrong number of parameters passed to query. Got 1, needed 2");
  EXPECT_EQ(run(insert, "[1, 2]"), R"({"changes":1,"lastInsertRowid":1})");
  // A cached query stopped after its first row by a failure starts from its first row again.
  EXPECT_EQ(run("SELECT a FROM t"), "error: Execute returned results - did you mean to call query?");
  EXPECT_EQ(all("SELECT a FROM t"), R"([{"a":1}])");
  // Texts that fail to compile are not kept.
  EXPECT_EQ(all("SELECT * FROM nowhere"), "error: no such table: nowhere");
  EXPECT_FALSE(compiled().contains("SELECT * FROM nowhere"));
}

}  // namespace
}  // namespace kovra::studio_worker_host::testing
