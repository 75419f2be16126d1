// The SQLite handle layer: transactions that roll back when left unfinished, joining a caller's
// transaction, the statement cache, and the secret buffer that holds keys.

#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/sqlite_test_support.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::sqlite {
namespace {

using kovra::testing::TempDir;

Database memory_db() {
  auto db = Database::open(":memory:");
  EXPECT_TRUE(db);
  EXPECT_TRUE(db->exec("CREATE TABLE t(x INTEGER)"));
  return std::move(db).value();
}

std::int64_t count(Database& db) { return db.query_int64("SELECT count(*) FROM t").value(); }

TEST(Sqlite, TransactionLeftUnfinishedRollsBack) {
  Database db = memory_db();
  {
    auto tx = Transaction::begin(db, Begin::immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(1)"));
  }
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(count(db), 0);

  // An exception thrown through the scope ends the transaction the same way.
  try {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(2)"));
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(count(db), 0);

  auto tx = Transaction::begin(db, Begin::exclusive);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES(3)"));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(count(db), 1);
  EXPECT_EQ(begin_sql(Begin::deferred), "BEGIN DEFERRED");
}

TEST(Sqlite, JoinedTransactionLeavesTheEndToItsOwner) {
  Database db = memory_db();
  auto outer = Transaction::begin_or_join(db);
  ASSERT_TRUE(outer);
  EXPECT_TRUE(outer->owns());
  {
    auto inner = Transaction::begin_or_join(db);
    ASSERT_TRUE(inner);
    EXPECT_FALSE(inner->owns());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(1)"));
    ASSERT_TRUE(inner->commit());  // does not commit the owner's transaction
  }
  EXPECT_FALSE(db.autocommit());
  {
    auto inner = Transaction::begin_or_join(db);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(2)"));
  }  // nor does dropping it roll back
  EXPECT_FALSE(db.autocommit());
  EXPECT_FALSE(Transaction::begin(db));  // a second owner is refused
  ASSERT_TRUE(outer->rollback());
  EXPECT_EQ(count(db), 0);
}

TEST(Sqlite, StatementCacheReusesAndResetsStatements) {
  Database db = memory_db();
  StatementCache cache;
  sqlite3_stmt* first = nullptr;
  sqlite3_stmt* second = nullptr;
  {
    auto insert = cache.get(db, "INSERT INTO t VALUES(?1)");
    ASSERT_TRUE(insert);
    first = (*insert)->handle();
    ASSERT_TRUE((*insert)->bind_int64(1, 7));
    ASSERT_TRUE((*insert)->run());
    // The same text while the first is in use: another statement.
    auto nested = cache.get(db, "INSERT INTO t VALUES(?1)");
    ASSERT_TRUE(nested);
    second = (*nested)->handle();
    EXPECT_NE(second, first);
  }
  EXPECT_EQ(cache.idle_count(), 1u);
  auto again = cache.get(db, "INSERT INTO t VALUES(?1)");
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->handle() == first || (*again)->handle() == second);
  // Released handles clear their bindings: NULL is inserted.
  ASSERT_TRUE((*again)->run());
  EXPECT_EQ(db.query_int64("SELECT count(*) FROM t WHERE x IS NULL").value(), 1);
  EXPECT_FALSE(cache.get(db, "SELECT nothing FROM nowhere"));
}

TEST(Sqlite, ErrorsCarrySqliteMessagesButNeverTheStatement) {
  Database db = memory_db();
  auto r = db.exec("INSERT INTO missing VALUES('secret-value')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "sqlite");
  EXPECT_EQ(r.error().message, "no such table: missing");
  EXPECT_FALSE(Database::open(std::string("a\0b", 3)));
}

TEST(SecretBuffer, HoldsBytesWithATerminatorAndMovesWithoutCopies) {
  crypto::SecretBuffer key(std::string_view("abc"));
  EXPECT_EQ(key.size(), 3u);
  EXPECT_STREQ(key.c_str(), "abc");
  const unsigned char* bytes = key.data();
  crypto::SecretBuffer moved = std::move(key);
  EXPECT_EQ(moved.data(), bytes);
  EXPECT_TRUE(key.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  crypto::SecretBuffer copy = moved.clone();
  EXPECT_NE(copy.data(), moved.data());
  EXPECT_EQ(copy.view(), "abc");
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_STREQ(copy.c_str(), "");

  std::string text = "a secret that is long enough to live on the heap";
  crypto::wipe(text);
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace kovra::sqlite
