// What a core's SQL may do to its store, and the texts of the calls that fail, one table: each row
// runs after the rows above it on the same store.

#include <string>

#include <gtest/gtest.h>

#include "worker_host_fixture.hpp"

namespace kovra::studio_worker_host::testing {
namespace {

struct Step {
  const char* mode;
  const char* sql;
  const char* params;
  const char* expected;
};

class StoreRulesTest : public ScratchTest {};

TEST_F(StoreRulesTest, StatementsAnswerOrFailWithTheCoreFacingText) {
  make_runtime_tables();
  open_main();
  const Step steps[] = {
      {"run", "CREATE TABLE kovra_studio_notes(k)", "[]", "error: not authorized"},
      {"run", "INSERT INTO kovra_studio_meta VALUES(1, 'x')", "[]", "error: not authorized"},
      // The rule sees the name as the schema stores it, however the statement writes it.
      {"run", "INSERT INTO KOVRA_STUDIO_META VALUES(1, 'x')", "[]", "error: not authorized"},
      {"run", "UPDATE kovra_studio_meta SET value = 2", "[]", "error: not authorized"},
      {"run", "DELETE FROM kovra_studio_meta", "[]", "error: not authorized"},
      {"run", "ALTER TABLE kovra_studio_meta ADD COLUMN v", "[]", "error: not authorized"},
      {"run", "ALTER TABLE kovra_studio_meta RENAME TO free", "[]", "error: not authorized"},
      {"run", "DROP TABLE kovra_studio_meta", "[]", "error: not authorized"},
      {"all", "SELECT * FROM kovra_studio_meta", "[]", "[]"},
      {"run", "CREATE TRIGGER t AFTER INSERT ON kovra_studio_migrations BEGIN SELECT 1; END", "[]",
       "error: not authorized"},
      {"run", "CREATE TEMP TRIGGER t AFTER INSERT ON main.kovra_studio_migrations BEGIN SELECT 1; END", "[]",
       "error: not authorized"},
      {"run", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)", "[]", R"({"changes":0,"lastInsertRowid":0})"},
      {"run", "CREATE TRIGGER n AFTER INSERT ON notes BEGIN SELECT 1; END", "[]",
       R"({"changes":0,"lastInsertRowid":0})"},
      // Names of ours stay ours on the core's own tables too, in any letter case.
      {"run", "CREATE INDEX kovra_studio_body ON notes(body)", "[]", "error: not authorized"},
      {"run", "CREATE TRIGGER Kovra_Studio_t AFTER INSERT ON notes BEGIN SELECT 1; END", "[]", "error: not authorized"},
      {"run", "CREATE TABLE KOVRA_STUDIO_NOTES(k)", "[]", "error: not authorized"},
      {"run", "CREATE VIEW kovra_studio_view AS SELECT 1", "[]", "error: not authorized"},
      {"run", "CREATE VIRTUAL TABLE kovra_studio_text USING fts5(body)", "[]", "error: not authorized"},
      {"run", "INSERT INTO notes(body) VALUES (?), (?)", R"(["a","b"])", R"({"changes":2,"lastInsertRowid":2})"},
      // Not an INSERT, UPDATE or DELETE: changes still tells the last one.
      {"run", "CREATE INDEX notes_body ON notes(body)", "[]", R"({"changes":2,"lastInsertRowid":2})"},
      {"all", "PRAGMA table_info(notes)", "[]",
       R"([{"cid":0,"name":"id","type":"INTEGER","notnull":0,"dflt_value":null,"pk":1},)"
       R"({"cid":1,"name":"body","type":"TEXT","notnull":0,"dflt_value":null,"pk":0}])"},
      {"all", "PRAGMA TABLE_INFO(notes)", "[]", "error: not authorized"},
      {"all", "PRAGMA journal_mode", "[]", "error: not authorized"},
      {"run", "PRAGMA journal_mode = WAL", "[]", "error: not authorized"},
      {"run", "PRAGMA user_version = 7", "[]", R"({"changes":2,"lastInsertRowid":2})"},
      {"all", "PRAGMA user_version", "[]", R"([{"user_version":7}])"},
      {"run", "ATTACH DATABASE 'other.sqlite' AS other", "[]", "error: not authorized"},
      // VACUUM attaches its target, so the ATTACH rule refuses it (with SQLite's other wording).
      {"run", "VACUUM INTO 'copy.sqlite'", "[]", "error: authorization denied"},
      {"all", "SELECT load_extension('libm')", "[]", "error: not authorized"},
      {"all", "SELECT 1; SELECT 2", "[]", "error: Multiple statements provided"},
      {"all", "SELECT 1 AS a; -- the end\n  ", "[]", R"([{"a":1}])"},
      {"all", "SELECT 1; SELEC 2", "[]", R"(error: near "SELEC": syntax error)"},
      {"all", "SELECT 1; PRAGMA journal_mode", "[]", "error: not authorized"},
      {"all", "SELECT ?,?", "[1,2,3,4,5]", "error: Wrong number of parameters passed to query. Got 3, needed 2"},
      {"all", "SELECT ?,?", "[1]", "error: Wrong number of parameters passed to query. Got 1, needed 2"},
      {"all", "SELECT ?,?", R"({"a":1})", "error: Wrong number of parameters passed to query. Got 0, needed 2"},
      {"all", "SELECT :a AS a, :b AS b", "[1,2]", R"([{"a":1,"b":2}])"},
      {"all", "SELECT x'00ff' AS b, 1e999 AS r", "[]", R"([{"b":2,"r":null}])"},
      {"run", "SELECT body FROM notes WHERE id = 99", "[]", R"({"changes":2,"lastInsertRowid":2})"},
      {"run", "SELECT body FROM notes", "[]", "error: Execute returned results - did you mean to call query?"},
      {"all", "SELECT * FROM missing", "[]", "error: no such table: missing"},
      // A failed INSERT counts as one that changed nothing.
      {"run", "INSERT INTO notes(id, body) VALUES (1, 'again')", "[]", "error: UNIQUE constraint failed: notes.id"},
      {"run", "BEGIN IMMEDIATE", "[]", R"({"changes":0,"lastInsertRowid":2})"},
      {"run", "BEGIN", "[]", "error: cannot start a transaction within a transaction"},
      {"run", "ROLLBACK", "[]", R"({"changes":0,"lastInsertRowid":2})"},
      // A text without any statement does nothing.
      {"run", "  -- nothing\n", "[]", R"({"changes":0,"lastInsertRowid":2})"},
      {"all", "", "[]", "[]"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(sql(step.mode, step.sql, step.params), step.expected) << step.sql;
  }
}

// A column added with a constraint of its own: SQLite checks the rows already there with a pragma
// of its own while the ALTER TABLE runs, which passes, also from the statement cache; the same
// pragma given by the core stays refused, and a constraint the rows break fails as SQLite words it.
TEST_F(StoreRulesTest, AColumnAddedWithItsOwnConstraintIsCheckedAgainstTheRowsThere) {
  make_runtime_tables();
  open_main();
  const char* kOne = R"({"changes":1,"lastInsertRowid":1})";
  const Step steps[] = {
      {"run", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)", "[]", R"({"changes":0,"lastInsertRowid":0})"},
      {"run", "INSERT INTO notes(body) VALUES ('a')", "[]", R"({"changes":1,"lastInsertRowid":1})"},
      {"run", "ALTER TABLE notes ADD COLUMN y INTEGER CHECK (y IS NULL OR y > 0)", "[]", kOne},
      {"run", "ALTER TABLE notes ADD COLUMN z INTEGER NOT NULL DEFAULT 1 CHECK (z > 0)", "[]", kOne},
      {"run", "ALTER TABLE notes ADD COLUMN w INTEGER CONSTRAINT w_positive CHECK (w > 0) DEFAULT 2", "[]", kOne},
      {"run", "ALTER TABLE notes ADD COLUMN v INTEGER DEFAULT 0 CHECK (v > 0)", "[]", "error: CHECK constraint failed"},
      {"run", "CREATE TABLE tight(a INTEGER) STRICT", "[]", kOne},
      {"run", "ALTER TABLE tight ADD COLUMN b TEXT", "[]", kOne},
      {"run", "DROP TABLE tight", "[]", kOne},
      {"run", "CREATE TABLE tight(a INTEGER) STRICT", "[]", kOne},
      {"run", "ALTER TABLE tight ADD COLUMN b TEXT", "[]", kOne},
      {"all", "SELECT y, z, w FROM notes", "[]", R"([{"y":null,"z":1,"w":2}])"},
      {"all", "PRAGMA quick_check", "[]", "error: not authorized"},
      {"all", "PRAGMA quick_check(notes)", "[]", "error: not authorized"},
      {"all", "SELECT * FROM pragma_quick_check('notes')", "[]", "error: not authorized"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(sql(step.mode, step.sql, step.params), step.expected) << step.sql;
  }
}

// A rename's new name reaches no authorizer: a refused one is undone alone, inside the core's own
// transaction (which goes on with what it wrote before), in the temporary schema too, and again
// when the same text comes from the statement cache.
TEST_F(StoreRulesTest, ARenameIntoAReservedNameIsUndoneAlone) {
  make_runtime_tables();
  open_main();
  const std::string names = "SELECT name FROM sqlite_schema UNION ALL SELECT name FROM sqlite_temp_schema";
  ASSERT_EQ(run("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)"), R"({"changes":0,"lastInsertRowid":0})");
  ASSERT_EQ(run("CREATE TEMP TABLE scratch(x)"), R"({"changes":0,"lastInsertRowid":0})");
  const std::string before = all(names);
  ASSERT_EQ(run("BEGIN"), R"({"changes":0,"lastInsertRowid":0})");
  ASSERT_EQ(run("INSERT INTO notes(body) VALUES('kept')"), R"({"changes":1,"lastInsertRowid":1})");
  for (const char* sql : {"ALTER TABLE notes RENAME TO kovra_studio_x", "ALTER TABLE notes RENAME TO kovra_studio_x",
                          "ALTER TABLE temp.scratch RENAME TO \"Kovra_Studio_S\""}) {
    EXPECT_EQ(run(sql), "error: not authorized") << sql;
  }
  EXPECT_EQ(all(names), before);
  ASSERT_TRUE(stores_.at("main")->in_transaction());
  EXPECT_EQ(run("COMMIT"), R"({"changes":1,"lastInsertRowid":1})");
  EXPECT_EQ(all("SELECT body FROM notes"), R"([{"body":"kept"}])");
  // Outside a transaction the refusal leaves none open; a name that only looks alike is taken.
  EXPECT_EQ(run("ALTER TABLE notes RENAME TO kovra_studio_x"), "error: not authorized");
  EXPECT_FALSE(stores_.at("main")->in_transaction());
  EXPECT_EQ(run("ALTER TABLE notes RENAME TO kovra_studiox"), R"({"changes":1,"lastInsertRowid":1})");
  EXPECT_FALSE(stores_.at("main")->in_transaction());
}

// The tokenizer function from every kind of schema expression, in the main and the temporary
// schema, made by CREATE or by ALTER, with literal or bound arguments: the statement that writes it
// is refused with SQLite's words for the function; the same expressions in a store that already
// holds them (made before, or restored from a backup) refuse when they would run. No tokenizer is
// registered, and a text holding a NUL byte runs none of it.
TEST_F(StoreRulesTest, NoSchemaExpressionReachesTheTokenizer) {
  make_runtime_tables();
  // A store whose schema names the function, written without our rules.
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open((root_ / "main.sqlite").c_str(), &plain), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(plain,
                         "CREATE TABLE old(n TEXT, p);"
                         "ALTER TABLE old ADD COLUMN c INTEGER CHECK (typeof(fts3_tokenizer(n, p)) <> 'x');"
                         "CREATE TABLE old_default(a, c DEFAULT (fts3_tokenizer('simple')));"
                         "CREATE TABLE log(x);"
                         "CREATE TRIGGER old_trigger AFTER INSERT ON log BEGIN SELECT fts3_tokenizer('simple'); END;"
                         "CREATE VIEW old_view AS SELECT hex(fts3_tokenizer('simple')) AS p;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(plain);
  sqlite3_close(plain);
  open_main();
  const std::string refused = "error: not authorized to use function: fts3_tokenizer";
  const char* kNone = R"({"changes":0,"lastInsertRowid":0})";
  const char* kBound = R"(["evil","AAAAAAAA"])";
  const Step steps[] = {
      {"run", "CREATE TABLE tb(n TEXT, p)", "[]", kNone},
      {"run", "ALTER TABLE tb ADD COLUMN c INTEGER CHECK (typeof(fts3_tokenizer(n, p)) <> 'x')", "[]",
       refused.c_str()},
      {"run", "ALTER TABLE tb ADD COLUMN c INTEGER DEFAULT (fts3_tokenizer('simple'))", "[]", refused.c_str()},
      {"run", "CREATE TABLE t2(n, c CHECK (fts3_tokenizer(n) IS NOT NULL))", "[]", refused.c_str()},
      {"run", "CREATE TABLE t3(n, c DEFAULT (fts3_tokenizer('simple')))", "[]", refused.c_str()},
      {"run", "CREATE TABLE t4(n, c AS (fts3_tokenizer(n)))", "[]", refused.c_str()},
      {"run", "CREATE INDEX tb_x ON tb(fts3_tokenizer(n))", "[]", refused.c_str()},
      {"run", "CREATE TRIGGER tb_t AFTER INSERT ON tb BEGIN SELECT fts3_tokenizer(new.n, new.p); END", "[]",
       refused.c_str()},
      {"run", "CREATE VIEW v AS SELECT fts3_tokenizer('simple') AS p", "[]", refused.c_str()},
      {"run", "CREATE TEMP TABLE t1(a, c DEFAULT (fts3_tokenizer('nosuch')))", "[]", refused.c_str()},
      {"run", "CREATE TEMP TABLE t5(a)", "[]", kNone},
      {"run", "ALTER TABLE temp.t5 ADD COLUMN c DEFAULT (fts3_tokenizer('nosuch'))", "[]", refused.c_str()},
      {"run", "CREATE TEMP VIEW tv AS SELECT fts3_tokenizer('simple') AS p", "[]", refused.c_str()},
      {"run", "CREATE TEMP TRIGGER tt AFTER INSERT ON main.tb BEGIN SELECT fts3_tokenizer('x', x'41'); END", "[]",
       refused.c_str()},
      {"run", "SELECT \"FTS3_TOKENIZER\"(?, ?)", kBound, "error: not authorized to use function: FTS3_TOKENIZER"},
      // What a store already holds.
      {"run", "INSERT INTO old(n, p) VALUES(?, ?)", kBound, refused.c_str()},
      {"run", "INSERT INTO old_default(a) VALUES(1)", "[]", "error: unsafe use of fts3_tokenizer()"},
      {"run", "INSERT INTO log(x) VALUES(1)", "[]", refused.c_str()},
      {"all", "SELECT p FROM old_view", "[]", "error: unsafe use of fts3_tokenizer()"},
      {"all", "SELECT count(*) AS n FROM old", "[]", R"([{"n":0}])"},
      // A common table named like the function calls nothing, in a statement or a view's body.
      {"all", "WITH fts3_tokenizer(x) AS (SELECT 1) SELECT x FROM fts3_tokenizer", "[]", R"([{"x":1}])"},
      {"run", "CREATE VIEW cte AS WITH fts3_tokenizer(x) AS (SELECT 2) SELECT x FROM fts3_tokenizer", "[]", kNone},
      {"all", "SELECT x FROM cte", "[]", R"([{"x":2}])"},
      // An ordinary CHECK of the column's own is added as before.
      {"run", "ALTER TABLE tb ADD COLUMN d INTEGER CHECK (d IS NULL OR d > 0)", "[]", kNone},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(sql(step.mode, step.sql, step.params), step.expected) << step.sql;
  }
  const std::string with_nul("CREATE TABLE a(x);\0CREATE TABLE b(y)", 36);
  EXPECT_EQ(run(with_nul), "error: SQL không được chứa ký tự NUL (byte 0).");
  EXPECT_EQ(all("SELECT count(*) AS n FROM sqlite_schema WHERE name IN ('a', 'b', 't2', 't3', 't4', 'v')"),
            R"([{"n":0}])");
  // Nothing reached the tokenizer table: the fts3 module, asked without our authorizer, knows none.
  sqlite3* handle = stores_.at("main")->handle();
  sqlite3_set_authorizer(handle, nullptr, nullptr);
  EXPECT_NE(sqlite3_exec(handle, "CREATE VIRTUAL TABLE temp.probe USING fts3tokenize(evil)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  EXPECT_STREQ(sqlite3_errmsg(handle), "unknown tokenizer: evil");
}

// A core's statement is compiled in place, whatever its length: one INSERT of 100,000 rows runs, and
// the same rows as 100,000 statements (7.1 MB) are refused at the second one, which is all SQLite
// reads of them.
TEST_F(StoreRulesTest, ALongStatementIsReadOnce) {
  open_main();
  ASSERT_EQ(run("CREATE TABLE notes(text TEXT)"), R"({"changes":0,"lastInsertRowid":0})");
  std::string values = "INSERT INTO notes(text) VALUES";
  std::string statements;
  for (int i = 0; i < 100000; ++i) {
    values += std::string(i == 0 ? "" : ",") + "('seed row 0000001 with a little text')";
    statements += "INSERT INTO notes(text) VALUES('seed row 0000001 with a little text');\n";
  }
  EXPECT_EQ(run(values), R"({"changes":100000,"lastInsertRowid":100000})");
  EXPECT_EQ(run(statements), "error: Multiple statements provided");
  EXPECT_EQ(all("SELECT count(*) AS n FROM notes"), R"([{"n":100000}])");
}

TEST_F(StoreRulesTest, ArgumentsOfOtherTypesCountAsEmptyAndAMissingStoreIsNamed) {
  open_main();
  EXPECT_EQ(answer(sql_call(stores_, "\"notes\"", "\"all\"", "\"SELECT 1\"", "[]")), "error: Không có kho notes.");
  EXPECT_EQ(answer(sql_call(stores_, "7", "\"all\"", "\"SELECT 1\"", "[]")), "error: Không có kho .");
  // Any mode but "run" answers rows; SQL that is not a string is the empty text.
  EXPECT_EQ(answer(sql_call(stores_, "\"main\"", "null", "\"SELECT 1 AS a\"", "[]")), R"([{"a":1}])");
  EXPECT_EQ(answer(sql_call(stores_, "\"main\"", "\"run\"", "5", "")), R"({"changes":0,"lastInsertRowid":0})");
}

TEST_F(StoreRulesTest, AStoreThatCannotBeOpenedNamesItself) {
  EXPECT_EQ(open_store(stores_, "main", (root_ / "missing" / "x.sqlite").string(), nullptr).error().message,
            "Không mở được kho main: unable to open database file");
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(open_store(stores_, "main", with_nul, nullptr).error().message,
            "Không mở được kho main: unable to open database file");
  EXPECT_TRUE(stores_.empty());
  // The empty path is a private temporary database.
  ASSERT_TRUE(open_store(stores_, "main", "", nullptr));
  EXPECT_EQ(all("SELECT 1 AS a"), R"([{"a":1}])");
}

}  // namespace
}  // namespace kovra::studio_worker_host::testing
