// The SQLite handle layer: transactions that roll back when left unfinished, joining a caller's
// transaction, the connection's statement pool, the binding helpers and columns of texts, and the
// secret buffer that holds keys.

#include <sqlite3.h>

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite_test_support.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/base/sqlite_bind.hpp"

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

// A progress handler that fails one statement of an open transaction: the BEGIN that has just
// opened it, the first time it is called there.
struct InterruptOnce {
  sqlite3* db;
  bool done = false;
};

int interrupt_in_transaction(void* state) noexcept {
  auto& once = *static_cast<InterruptOnce*>(state);
  if (once.done || sqlite3_get_autocommit(once.db) != 0) return 0;
  once.done = true;
  return 1;
}

TEST(Sqlite, InterruptedBeginLeavesNoTransactionOpen) {
  Database db = memory_db();
  for (const Begin kind : {Begin::deferred, Begin::immediate, Begin::exclusive}) {
    SCOPED_TRACE(begin_sql(kind));
    InterruptOnce once{db.handle()};
    sqlite3_progress_handler(db.handle(), 1, interrupt_in_transaction, &once);
    EXPECT_FALSE(Transaction::begin(db, kind));
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    EXPECT_TRUE(once.done);
    EXPECT_TRUE(db.autocommit());
  }
  EXPECT_TRUE(Transaction::begin(db));
}

// A handler that stops all work: SQLite lets it cut a ROLLBACK short too, and the transaction then
// stays open. One that asks `rolling_back` first stops the work and lets every rollback finish.
int stop_all(void*) noexcept { return 1; }
int stop_all_but_rollbacks(void* db) noexcept { return rolling_back(static_cast<sqlite3*>(db)) ? 0 : 1; }

TEST(Sqlite, AHandlerThatStopsWorkLetsRollbacksFinish) {
  Database db = memory_db();
  ASSERT_TRUE(db.exec("BEGIN"));
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES(1)"));
  sqlite3_progress_handler(db.handle(), 1, stop_all, nullptr);
  EXPECT_FALSE(db.exec("ROLLBACK"));
  EXPECT_FALSE(db.autocommit());

  sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
  ASSERT_TRUE(db.exec("SAVEPOINT part"));
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES(2)"));
  sqlite3_progress_handler(db.handle(), 1, stop_all_but_rollbacks, db.handle());
  EXPECT_FALSE(db.exec("SELECT count(*) FROM t"));
  EXPECT_TRUE(db.exec("  rollback to part"));
  EXPECT_TRUE(db.exec("ROLLBACK"));
  EXPECT_TRUE(db.autocommit());
  sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
  EXPECT_EQ(count(db), 0);
  EXPECT_TRUE(Transaction::begin(db));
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

// Every argument binds by its type, in order from ?1; the first failure ends the binding.
TEST(Sqlite, BindHelpersBindEachArgumentByItsType) {
  auto opened = Database::open(":memory:");
  ASSERT_TRUE(opened);
  Database db = std::move(opened).value();
  ASSERT_TRUE(db.exec("CREATE TABLE v(a, b, c, d, e, f, g, h)"));
  const std::string text = "text";
  const std::optional<std::string> none;
  const std::optional<std::int64_t> seven = 7;
  const Param chosen = std::string_view("chosen");
  const unsigned char bytes[] = {1, 2, 3};
  ASSERT_TRUE(sqlite::exec(db, "INSERT INTO v VALUES(?1,?2,?3,?4,?5,?6,?7,?8)", text, std::int64_t{-5}, 2.5, none,
                           seven, true, chosen, std::span<const unsigned char>(bytes)));
  EXPECT_EQ(db.query_text("SELECT typeof(a)||typeof(b)||typeof(c)||typeof(d)||typeof(e)||typeof(f)||typeof(g)||"
                          "typeof(h) FROM v")
                .value(),
            "textintegerrealnullintegerintegertextblob");
  EXPECT_EQ(db.query_text("SELECT a||'|'||b||'|'||c||'|'||e||'|'||f||'|'||g||'|'||hex(h) FROM v").value(),
            "text|-5|2.5|7|1|chosen|010203");
  EXPECT_TRUE(sqlite::ask(db, "SELECT count(*) FROM v WHERE a=?1 AND d IS ?2", "text", nullptr).value());
  EXPECT_FALSE(sqlite::ask(db, "SELECT 1 FROM v WHERE a=?1", std::string_view("other")).value());
  // A parameter past the statement's last one fails the binding.
  EXPECT_FALSE(sqlite::exec(db, "DELETE FROM v WHERE a=?1", text, text));
  EXPECT_EQ(db.query_int64("SELECT count(*) FROM v").value(), 1);
}

TEST(Sqlite, TextsReadTheFirstColumnOfEveryRow) {
  Database db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE w(a, b); INSERT INTO w VALUES('x', 1), (NULL, 2), (3, 3), ('y', 4)"));
  const auto texts = sqlite::texts(db, "SELECT a FROM w WHERE b<=?1 ORDER BY b", 3);
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::vector<std::string>{"x", "", "3"}));  // NULL reads as "", a number as its text
  EXPECT_TRUE(sqlite::texts(db, "SELECT a FROM w WHERE b>9")->empty());
  EXPECT_FALSE(sqlite::texts(db, "SELECT a FROM w WHERE b=?1", 1, 2));  // one parameter too many
}

TEST(Sqlite, PooledStatementsComeBackResetAndUnbound) {
  Database db = memory_db();
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES(1),(2)"));
  sqlite3_stmt* first = nullptr;
  {
    auto select = db.prepare_pooled("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(select);
    first = select->handle();
    ASSERT_TRUE(select->step().value());  // left mid-way, its read still open
    // The same text while the first is in use: another statement.
    auto nested = db.prepare_pooled("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(nested);
    EXPECT_NE(nested->handle(), first);
  }
  EXPECT_EQ(db.pooled_count(), 1u);
  auto again = db.prepare_pooled("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(again);
  EXPECT_EQ(sqlite3_stmt_busy(again->handle()), 0);
  ASSERT_TRUE(again->step().value());
  EXPECT_EQ(again->column_int64(0), 1);
  again = Statement();  // given back early
  {
    auto insert = db.prepare_pooled("INSERT INTO t VALUES(?1)");
    ASSERT_TRUE(insert && insert->bind_int64(1, 7) && insert->run());
  }
  auto insert = db.prepare_pooled("INSERT INTO t VALUES(?1)");
  ASSERT_TRUE(insert && insert->run());
  EXPECT_EQ(db.query_int64("SELECT count(*) FROM t WHERE x IS NULL").value(), 1);
}

TEST(Sqlite, StatementPoolKeepsOnlyWhatItCanFindAgain) {
  struct Case {
    const char* name;
    std::string sql;
    bool prepared;
    std::size_t pooled;
  };
  const Case cases[] = {
      {"one statement", "SELECT count(*) FROM t", true, 1},
      {"more than one statement", "SELECT 1; SELECT 2", true, 0},
      {"trailing text after the statement", "SELECT 1;  ", true, 0},
      {"an error", "SELECT nothing FROM nowhere", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Database db = memory_db();
    EXPECT_EQ(db.prepare_pooled(c.sql).has_value(), c.prepared);
    EXPECT_EQ(db.pooled_count(), c.pooled);
  }
}

TEST(Sqlite, StatementPoolEvictsTheLeastRecentlyUsed) {
  Database db = memory_db();
  const auto text = [](std::size_t n) { return "SELECT " + std::to_string(n); };
  ASSERT_TRUE(db.prepare_pooled(text(0)));
  for (std::size_t n = 1; n <= Database::kPoolCapacity; ++n) {
    ASSERT_TRUE(db.prepare_pooled(text(n)));
    if (n == 1) {
      ASSERT_TRUE(db.prepare_pooled(text(0)));  // used again: now newer than 1
    }
  }
  EXPECT_EQ(db.pooled_count(), Database::kPoolCapacity);
  sqlite3_stmt* kept = nullptr;
  {
    auto zero = db.prepare_pooled(text(0));
    kept = zero->handle();
  }
  EXPECT_EQ(db.pooled_count(), Database::kPoolCapacity);
  auto zero = db.prepare_pooled(text(0));
  EXPECT_EQ(zero->handle(), kept);
  // The oldest, 1, was finalized: asking for it prepares a new one and grows nothing.
  EXPECT_EQ(db.pooled_count(), Database::kPoolCapacity - 1);
  EXPECT_TRUE(db.prepare_pooled(text(1)));
}

TEST(Sqlite, PooledStatementsFollowTheirConnection) {
  // Idle statements do not keep the connection from closing.
  Database closing = memory_db();
  ASSERT_TRUE(closing.prepare_pooled("SELECT count(*) FROM t"));
  EXPECT_TRUE(closing.close());

  // A statement out of the pool goes back to the connection it was moved into.
  Database moved_from = memory_db();
  auto stmt = moved_from.prepare_pooled("SELECT count(*) FROM t");
  ASSERT_TRUE(stmt);
  Database moved = std::move(moved_from);
  stmt = Statement();
  EXPECT_EQ(moved.pooled_count(), 1u);

  // One that outlives its connection is finalized.
  auto outliving = moved.prepare_pooled("SELECT count(*) FROM t");
  ASSERT_TRUE(outliving);
  { Database gone = std::move(moved); }
  outliving = Statement();
}

TEST(Sqlite, ErrorsCarrySqliteMessagesButNeverTheStatement) {
  Database db = memory_db();
  auto r = db.exec("INSERT INTO missing VALUES('secret-value')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "sqlite");
  EXPECT_EQ(r.error().message, "no such table: missing");
  EXPECT_FALSE(Database::open(std::string("a\0b", 3)));
}

// No road of SQL text reaches the tokenizer function on a connection of ours: not a literal, not a
// bound argument (which SQLite's own switch lets through), not a schema expression SQLite reads
// without an authorizer (a column added with a CHECK, a temporary table's DEFAULT); no tokenizer is
// registered and no address read back. The fts3 module keeps its own tokenizers, and extensions do
// not load.
TEST(Sqlite, NoConnectionLetsSqlTextReachNativeAddresses) {
  Database db = memory_db();
  const std::string refused = "not authorized to use function: fts3_tokenizer";
  const auto bound = [&](std::string_view sql) -> Result<void> {
    KOVRA_TRY(auto stmt, db.prepare(sql));
    KOVRA_TRY_VOID(stmt.bind_text(1, "evil"));
    const unsigned char address[8] = {'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A'};
    KOVRA_TRY_VOID(stmt.bind_blob(2, address));
    return stmt.run();
  };
  ASSERT_TRUE(db.exec("CREATE TABLE tb(n TEXT, p); CREATE TEMP TABLE t1(a, c DEFAULT (fts3_tokenizer('simple')));"
                      "ALTER TABLE tb ADD COLUMN c INTEGER CHECK (typeof(fts3_tokenizer(n, p)) <> 'x')"));
  struct Case {
    const char* name;
    Result<void> ran;
  };
  const Case cases[] = {
      {"literal", db.exec("SELECT fts3_tokenizer('evil', x'4141414141414141')")},
      {"literal read", db.exec("SELECT FTS3_TOKENIZER('simple')")},
      {"bound", bound("SELECT fts3_tokenizer(?1, ?2)")},
      {"bound read", bound("SELECT fts3_tokenizer(?1) WHERE ?2 IS NOT NULL")},
      {"added column's check", bound("INSERT INTO tb(n, p) VALUES(?1, ?2)")},
      {"temporary default", db.exec("INSERT INTO t1(a) VALUES(1)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.ran);
    EXPECT_EQ(c.ran.error().message, refused);
  }
  EXPECT_EQ(db.query_int64("SELECT count(*) FROM tb").value(), 0);
  ASSERT_TRUE(db.exec("CREATE VIRTUAL TABLE f USING fts4(body, tokenize=porter);"
                      "INSERT INTO f VALUES('running dogs');"));
  EXPECT_EQ(db.query_int64("SELECT count(*) FROM f WHERE f MATCH 'run'").value(), 1);
  const auto loaded = db.exec("SELECT load_extension('libm')");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "not authorized");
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
