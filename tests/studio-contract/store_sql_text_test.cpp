// The SQL text rule every store road asks before SQLite reads a Studio's text: a NUL byte, and a
// call of the tokenizer function however it is written, are found; the same name where it calls
// nothing (inside a string literal, a comment or a parameter, as a column or a table, or as part of
// a longer name) is not. What SQLite itself reads in each text is asked of SQLite on the spot, so
// the tables below hold what SQLite does, not what the rule's code says.

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/sqlite.hpp"
#include "kovra/studio_contract/sql_tokens.hpp"
#include "kovra/studio_contract/store_sql_rules.hpp"

namespace kovra::studio_contract {
namespace {

// "nul", the called name as written, or "" for a text the rule passes.
std::string finding(std::string_view sql) {
  const auto refusal = refused_sql_text(sql);
  if (!refusal) return "";
  return refusal->kind == SqlTextRefusal::Kind::nul_byte ? "nul" : refusal->function;
}

TEST(StoreSqlText, FindsNulBytesAndEveryWritingOfTheTokenizerCall) {
  struct Case {
    std::string sql;
    std::string expected;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"SELECT fts3_tokenizer('simple')", "fts3_tokenizer"},
      {"select FTS3_Tokenizer (?, ?)", "FTS3_Tokenizer"},
      {"ALTER TABLE tb ADD COLUMN c INTEGER CHECK (typeof(fts3_tokenizer(n, p)) <> 'x')", "fts3_tokenizer"},
      {"CREATE TEMP TABLE t1(a, c DEFAULT (fts3_tokenizer('nosuch')))", "fts3_tokenizer"},
      {"CREATE VIEW v AS SELECT \"fts3_tokenizer\"('simple')", "fts3_tokenizer"},
      {"SELECT [fts3_tokenizer]('simple')", "fts3_tokenizer"},
      {"SELECT `fts3_tokenizer`('simple')", "fts3_tokenizer"},
      {"SELECT fts3_tokenizer/* a comment */('simple')", "fts3_tokenizer"},
      {"SELECT fts3_tokenizer -- a comment\n ('simple')", "fts3_tokenizer"},
      {"SELECT 'a''b', fts3_tokenizer('simple')", "fts3_tokenizer"},
      {"SELECT 1;\0 DROP TABLE notes"s, "nul"},
      {"SELECT 'fts3_tokenizer(' || x'00'", ""},
      {"\0"s, "nul"},
      // Names that call nothing.
      {"SELECT 'fts3_tokenizer(''simple'')'", ""},
      {"SELECT 1 -- fts3_tokenizer('simple')", ""},
      {"SELECT 1 /* fts3_tokenizer('simple') */", ""},
      {"SELECT fts3_tokenizer FROM t", ""},
      {"SELECT my_fts3_tokenizer('simple'), fts3_tokenizer2('simple')", ""},
      {"SELECT \"fts3\"\"_tokenizer\"('simple')", ""},
      {"CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT NOT NULL)", ""},
      {"SELECT 'unterminated", ""},
      {"SELECT [unterminated", ""},
      {"/* unterminated", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(finding(c.sql), c.expected);
  }
  EXPECT_EQ(refused_function_text("FTS3_Tokenizer"), "not authorized to use function: FTS3_Tokenizer");
}

// What SQLite reads in a text, run statement by statement as a migration runs it, on a connection
// of ours (whose tokenizer function refuses) holding a table t(a, b): whether every statement
// compiled and ran, whether it was asked to call fts3_tokenizer (its authorizer hears of every
// function a statement names as it compiles), and the names of the parameters it found. A
// statement that fails as it runs (at the refusing function) does not stop the next one compiling.
struct SqliteReading {
  bool compiled = true;
  bool ran = true;
  bool calls = false;
  std::vector<std::string> parameters;
  std::string error;
};

int note_call(void* context, int action, const char*, const char* name, const char*, const char*) {
  if (action == SQLITE_FUNCTION && name != nullptr && sqlite3_stricmp(name, "fts3_tokenizer") == 0) {
    static_cast<SqliteReading*>(context)->calls = true;
  }
  return SQLITE_OK;
}

SqliteReading sqlite_reading(std::string_view sql) {
  SqliteReading reading;
  auto db = sqlite::Database::open(":memory:");
  EXPECT_TRUE(db && db->exec("CREATE TABLE t(a, b)"));
  if (!db) return reading;
  sqlite3* handle = db->handle();
  sqlite3_set_authorizer(handle, &note_call, &reading);
  while (!sql.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    sqlite::Statement stmt(raw);
    if (rc != SQLITE_OK) {
      reading.compiled = false;
      reading.error = sqlite3_errmsg(handle);
      break;
    }
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (!stmt) continue;
    for (int i = 1; i <= sqlite3_bind_parameter_count(raw); ++i) {
      if (const char* name = sqlite3_bind_parameter_name(raw, i)) reading.parameters.emplace_back(name);
    }
    if (!stmt.run()) {
      reading.ran = false;
      reading.error = sqlite3_errmsg(handle);
    }
  }
  sqlite3_set_authorizer(handle, nullptr, nullptr);
  return reading;
}

// The parameters as the token reader finds them: every one but the anonymous "?", once each.
std::vector<std::string> parameter_tokens(std::string_view sql) {
  std::vector<std::string> found;
  SqlTokens tokens(sql);
  SqlToken token;
  while (tokens.next(token)) {
    const std::string text(token.text);
    if (token.kind == SqlToken::Kind::parameter && text != "?" &&
        std::find(found.begin(), found.end(), text) == found.end()) {
      found.push_back(text);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// How SQLite reads a case: it calls the function, it runs without calling it, or it refuses the
// text (the rule's verdict is then the rule's own choice: nothing of such a text runs).
enum class Sqlite { calls, runs, fails };

struct TokenCase {
  std::string sql;
  Sqlite sqlite;
  bool refused;
};

void expect_reads_as_sqlite(const TokenCase& c) {
  SCOPED_TRACE(c.sql);
  SqliteReading reading = sqlite_reading(c.sql);
  const Sqlite read = reading.calls                      ? Sqlite::calls
                     : reading.compiled && reading.ran ? Sqlite::runs
                                                       : Sqlite::fails;
  EXPECT_EQ(read, c.sqlite) << reading.error;
  EXPECT_EQ(refused_sql_text(c.sql).has_value(), c.refused);
  // A parameter is one token exactly as far as SQLite takes it.
  std::sort(reading.parameters.begin(), reading.parameters.end());
  reading.parameters.erase(std::unique(reading.parameters.begin(), reading.parameters.end()),
                           reading.parameters.end());
  if (reading.compiled) {
    EXPECT_EQ(parameter_tokens(c.sql), reading.parameters);
  }
}

// Every parameter form, every quoting, blobs, comments, white space and numbers, each placed where
// reading one token too far or too short would hide a call or invent one.
TEST(StoreSqlText, ReadsTheTokensSqliteReads) {
  const TokenCase cases[] = {
      // A TCL-style parameter runs to its ")", a quote inside it opening nothing.
      {"SELECT $a('), fts3_tokenizer('simple')", Sqlite::calls, true},
      {"SELECT :a('), fts3_tokenizer('simple')", Sqlite::calls, true},
      {"SELECT @a('), fts3_tokenizer('simple')", Sqlite::calls, true},
      {"SELECT #a('), fts3_tokenizer('simple')", Sqlite::calls, true},
      {"SELECT $a::b::c(\"), [fts3_tokenizer]('simple')", Sqlite::calls, true},
      {"SELECT :a::(`), `fts3_tokenizer`('simple')", Sqlite::calls, true},
      {"SELECT $a([), \"fts3_tokenizer\"('simple')", Sqlite::calls, true},
      {"SELECT $a(x'), fts3_tokenizer('simple')", Sqlite::calls, true},
      {"SELECT $a(/*), fts3_tokenizer('simple') -- */", Sqlite::calls, true},
      {"CREATE TABLE tb(n TEXT, p); SELECT $a('); ALTER TABLE tb ADD COLUMN c INTEGER CHECK "
       "(typeof(fts3_tokenizer(n, p)) <> 'x');",
       Sqlite::runs, true},
      // Its first ")" ends it; white space before one leaves it unrecognized.
      {"SELECT $a(x) || '), fts3_tokenizer(1) --'", Sqlite::runs, false},
      {"SELECT $a(x '), fts3_tokenizer(1) --'", Sqlite::fails, false},
      {"SELECT $a(x\v'), fts3_tokenizer(1) --'", Sqlite::fails, false},
      {"SELECT $(x), fts3_tokenizer('simple')", Sqlite::fails, true},
      // The name in a parameter, or in a string, calls nothing.
      {"SELECT $fts3_tokenizer('simple')", Sqlite::runs, false},
      {"SELECT :fts3_tokenizer('simple'), @fts3_tokenizer, $fts3_tokenizer::x", Sqlite::runs, false},
      {"SELECT @fts3_tokenizer ('simple')", Sqlite::fails, false},
      {"SELECT '$a(', fts3_tokenizer('simple')", Sqlite::calls, true},
      {"SELECT ?, ?7, :a, @b, $c, fts3_tokenizer(?)", Sqlite::calls, true},
      {"SELECT ?12, :a, :a, 'fts3_tokenizer('", Sqlite::runs, false},
      // Quoted names call; a string in the name's place does not.
      {"SELECT \"fts3_tokenizer\"('simple')", Sqlite::calls, true},
      {"SELECT `FTS3_Tokenizer`('simple')", Sqlite::calls, true},
      {"SELECT [fts3_tokenizer] ('simple')", Sqlite::calls, true},
      {"SELECT 'fts3_tokenizer'('simple')", Sqlite::fails, false},
      {"SELECT \"fts3\"\"_tokenizer\"('simple')", Sqlite::fails, false},
      {"SELECT 1 AS [a\"b'], fts3_tokenizer('simple')", Sqlite::calls, true},
      {"SELECT 1 AS \"a['\", fts3_tokenizer('simple')", Sqlite::calls, true},
      {"SELECT 1 AS `a'\"`, fts3_tokenizer('simple')", Sqlite::calls, true},
      {"SELECT 'a''', fts3_tokenizer('simple')", Sqlite::calls, true},
      {"SELECT 'fts3_tokenizer(''simple'')'", Sqlite::runs, false},
      {"SELECT [fts3_tokenizer('simple')", Sqlite::fails, false},
      // Blobs.
      {"SELECT x'41', X'', fts3_tokenizer('simple')", Sqlite::calls, true},
      {"SELECT x'4142' || 'fts3_tokenizer(1)'", Sqlite::runs, false},
      {"SELECT x'4', fts3_tokenizer('simple')", Sqlite::fails, true},
      // Comments: a quote in one opens nothing, one left open runs to the end.
      {"SELECT 1 -- fts3_tokenizer('simple')\n, 2", Sqlite::runs, false},
      {"SELECT 1 -- '\n, fts3_tokenizer('simple')", Sqlite::calls, true},
      {"SELECT 1 /* '*/, fts3_tokenizer('simple')", Sqlite::calls, true},
      {"SELECT '/*', fts3_tokenizer('simple'), '*/'", Sqlite::calls, true},
      {"SELECT fts3_tokenizer -- a comment\n('simple')", Sqlite::calls, true},
      {"SELECT fts3_tokenizer/**/('simple')", Sqlite::calls, true},
      {"SELECT 1 /* fts3_tokenizer('simple')", Sqlite::runs, false},
      {"SELECT 1 /*/ fts3_tokenizer('simple')", Sqlite::runs, false},
      // White space: a vertical tab continues a run of it but begins none; the byte order mark is
      // white space where a token begins, a name's bytes inside one.
      {"SELECT fts3_tokenizer \v('simple')", Sqlite::calls, true},
      {"SELECT fts3_tokenizer\v('simple')", Sqlite::fails, false},
      {"SELECT fts3_tokenizer \xEF\xBB\xBF('simple')", Sqlite::calls, true},
      {"SELECT fts3_tokenizer\xEF\xBB\xBF('simple')", Sqlite::fails, false},
      {"SELECT fts3_tokenizer\xC2\xA0('simple')", Sqlite::fails, false},
      {"SELECT\f\r\tfts3_tokenizer\n\r('simple')", Sqlite::calls, true},
      // Numbers, and names that only hold the function's.
      {"SELECT 1fts3_tokenizer('simple')", Sqlite::fails, false},
      {"SELECT 0x1fts3_tokenizer('simple')", Sqlite::fails, false},
      {"SELECT 1.5e+3, .5, 0xff, 2E7 || fts3_tokenizer('simple')", Sqlite::calls, true},
      {"SELECT a$fts3_tokenizer('simple'), fts3_tokenizer_('simple')", Sqlite::fails, false},
      {"SELECT 1||fts3_tokenizer('simple')", Sqlite::calls, true},
      {"SELECT '{}'->>fts3_tokenizer('simple')", Sqlite::calls, true},
  };
  for (const auto& c : cases) expect_reads_as_sqlite(c);
}

// Where a name followed by "(" is a table's: CREATE TABLE, INSERT or REPLACE ... INTO, REFERENCES
// and CREATE INDEX ... ON, plain, quoted, qualified and after IF NOT EXISTS. The same name in an
// expression of those statements still calls. Name positions the rule does not tell from a call
// are refused, though SQLite reads a name there.
TEST(StoreSqlText, TellsATableOfTheFunctionsNameFromACall) {
  const std::string table = "CREATE TABLE fts3_tokenizer(a UNIQUE);";
  const TokenCase cases[] = {
      {"CREATE TABLE fts3_tokenizer(a)", Sqlite::runs, false},
      {"CREATE TABLE \"fts3_tokenizer\"(a)", Sqlite::runs, false},
      {"CREATE TABLE [FTS3_TOKENIZER] (a)", Sqlite::runs, false},
      {"CREATE TABLE 'fts3_tokenizer'(a)", Sqlite::runs, false},
      {"CREATE TABLE IF NOT EXISTS main.fts3_tokenizer /* its columns */ (a)", Sqlite::runs, false},
      {"CREATE TEMP TABLE `fts3_tokenizer`(a)", Sqlite::runs, false},
      {table + "INSERT INTO fts3_tokenizer(a) VALUES(1)", Sqlite::runs, false},
      {table + "INSERT OR REPLACE INTO main.\"fts3_tokenizer\" (a) VALUES(1); REPLACE INTO fts3_tokenizer(a) "
               "VALUES(2)",
       Sqlite::runs, false},
      {table + "CREATE TABLE c(x REFERENCES fts3_tokenizer(a))", Sqlite::runs, false},
      {table + "CREATE INDEX IF NOT EXISTS main.i ON fts3_tokenizer(a); CREATE UNIQUE INDEX j ON fts3_tokenizer (a)",
       Sqlite::runs, false},
      {table + "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO fts3_tokenizer(a) VALUES(new.a); END",
       Sqlite::runs, false},
      {table + "CREATE VIEW v AS SELECT a FROM fts3_tokenizer", Sqlite::runs, false},
      // Calls in those same statements.
      {"CREATE TABLE fts3_tokenizer(a CHECK (fts3_tokenizer(a) IS NULL))", Sqlite::calls, true},
      {table + "INSERT INTO fts3_tokenizer(a) VALUES(fts3_tokenizer('simple'))", Sqlite::calls, true},
      {table + "INSERT INTO fts3_tokenizer(a) SELECT fts3_tokenizer('simple')", Sqlite::calls, true},
      {"CREATE INDEX i ON t(fts3_tokenizer(a))", Sqlite::calls, true},
      {"SELECT * FROM t JOIN t AS u ON fts3_tokenizer('simple')", Sqlite::calls, true},
      {"SELECT * FROM t WHERE a IN (fts3_tokenizer('simple'))", Sqlite::calls, true},
      {"SELECT * FROM t INDEXED BY i ON fts3_tokenizer('simple')", Sqlite::fails, true},
      // Names the rule refuses all the same: a function in FROM, a type, a view's or a common
      // table's columns.
      {"SELECT * FROM fts3_tokenizer('simple')", Sqlite::fails, true},
      {"CREATE TABLE c(x fts3_tokenizer(10))", Sqlite::runs, true},
      {"CREATE VIEW fts3_tokenizer(a) AS SELECT 1", Sqlite::runs, true},
      {"WITH fts3_tokenizer(a) AS (SELECT 1) SELECT a FROM fts3_tokenizer", Sqlite::runs, true},
  };
  for (const auto& c : cases) expect_reads_as_sqlite(c);
}

// SELECT statements made at random (fixed seed) from the tokens the rule must read as SQLite does,
// each piece of text inside a string, a quoted name, a comment or a TCL-style parameter drawn
// from quotes, brackets, comment marks and the function's own call. The maker knows whether an
// expression calls the function; SQLite says whether it asked to; the rule refuses exactly those.
class MixedSql {
 public:
  explicit MixedSql(unsigned seed) : random_(seed) {}

  std::string text(bool& calls) {
    std::string sql;
    for (std::size_t statement = pick(3); statement < 3; ++statement) {
      sql += "SELECT" + gap();
      for (std::size_t item = pick(3); item < 4; ++item) {
        sql += expression(calls, 0);
        if (pick(3) == 0) sql += gap() + "AS" + gap() + quoted_name();
        if (item < 3) sql += gap() + "," + gap();
      }
      sql += gap() + "FROM" + gap() + "t" + gap() + ";" + gap();
    }
    return sql;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  template <std::size_t N>
  std::string one_of(const std::string_view (&options)[N]) {
    return std::string(options[pick(N)]);
  }

  // Up to six pieces of the text inside a quote, a comment or a parameter, none holding `banned`.
  std::string inside(std::string_view banned) {
    static constexpr std::string_view kPieces[] = {
        "'", "\"", "`", "[", "]", "(", ")", "$a(", "--", "/*", "*/", "*", "/", "x'", ";",
        " ", "\n", "\v", "fts3_tokenizer(", "a", ":", "?",
    };
    std::string out;
    for (std::size_t n = pick(7); n > 0; --n) {
      const std::string_view piece = kPieces[pick(std::size(kPieces))];
      if (piece.find_first_of(banned) == std::string_view::npos) out += piece;
    }
    return out;
  }

  static std::string doubled(const std::string& text, char quote) {
    std::string out;
    for (const char c : text) out.append(c == quote ? 2 : 1, c);
    return out;
  }

  // White space or a comment, beginning and ending with a space so no token runs into another.
  std::string gap() {
    switch (pick(6)) {
      case 0:
        return " /*" + inside("/") + "*/ ";
      case 1:
        return " --" + inside("\n") + "\n ";
      case 2:
        return " \v\t ";
      default:
        return " ";
    }
  }

  std::string quoted_name() {
    switch (pick(3)) {
      case 0:
        return "\"" + doubled(inside(""), '"') + "x\"";
      case 1:
        return "`" + doubled(inside(""), '`') + "x`";
      default:
        return "[" + inside("]") + "x]";
    }
  }

  std::string parameter() {
    static constexpr std::string_view kPlain[] = {"?", "?7", ":p", "@p", "$p", "#p", "$p::q"};
    static constexpr std::string_view kStarts[] = {"$", ":", "@", "#"};
    if (pick(2) == 0) return one_of(kPlain);
    return one_of(kStarts) + "t" + (pick(2) == 0 ? "::u" : "") + "(" + inside(" \n\v)") + ")";
  }

  std::string atom(bool& calls, int depth) {
    static constexpr std::string_view kNumbers[] = {"1", "0x1F", "2.5", ".5", "1e3", "7E-2"};
    static constexpr std::string_view kNames[] = {"fts3_tokenizer", "FTS3_Tokenizer", "\"fts3_tokenizer\"",
                                                   "`fts3_tokenizer`", "[fts3_tokenizer]"};
    switch (depth > 2 ? pick(4) : pick(7)) {
      case 0:
        return "'" + doubled(inside(""), '\'') + "'";
      case 1:
        return parameter();
      case 2:
        return pick(2) == 0 ? one_of(kNumbers) : "x'" + std::string(2 * pick(3), 'a') + "'";
      case 3:
        return "NULL";
      case 4:
        if (pick(3) != 0) return "a";  // the column of the table every case has
        calls = true;
        return one_of(kNames) + (pick(2) == 0 ? "" : gap()) + "(" + gap() + expression(calls, depth + 1) + ")";
      case 5:
        return "coalesce(" + expression(calls, depth + 1) + "," + gap() + expression(calls, depth + 1) + ")";
      default:
        return "(" + expression(calls, depth + 1) + ")";
    }
  }

  std::string expression(bool& calls, int depth) {
    static constexpr std::string_view kOperators[] = {"||", "+", "-", "*", "/", "<>", "=", "%"};
    std::string out = atom(calls, depth);
    if (pick(2) == 0) out += gap() + one_of(kOperators) + gap() + atom(calls, depth + 1);
    return out;
  }

  std::mt19937 random_;
};

TEST(StoreSqlText, RefusesExactlyTheCallsSqliteReadsInMixedTexts) {
  MixedSql maker(20260111);
  int calls = 0;
  for (int n = 0; n < 2000; ++n) {
    bool made_call = false;
    const std::string sql = maker.text(made_call);
    const SqliteReading reading = sqlite_reading(sql);
    // Only a call of the function (which refuses on our connections) may fail a statement here.
    if (!(reading.compiled && reading.ran) && !reading.calls) {
      ADD_FAILURE() << sql << "\n" << reading.error;
      continue;
    }
    calls += reading.calls ? 1 : 0;
    EXPECT_EQ(reading.calls, made_call) << sql;
    EXPECT_EQ(refused_sql_text(sql).has_value(), reading.calls) << sql;
  }
  // The mix reaches both sides often enough to mean something.
  EXPECT_GT(calls, 600);
  EXPECT_LT(calls, 1400);
}

// What a schema holds, read again whenever SQLite loads it: the objects whose SQL calls the
// function, found as SQLite reads each (a view compiled, a trigger compiled in the statements that
// fire it, a table's and an index's text by the rule), written here by SQL no rule watched, as an
// older runtime or a restored backup could have. A table, index, reference, trigger, view or common
// table of the function's name calls nothing; a view or trigger that reads a calling view does not
// make the call itself.
TEST(StoreSqlText, NamesTheObjectsOfASchemaThatCallTheFunction) {
  struct Case {
    std::string schema;
    std::string found;  // "schema type name function", one per line
  };
  const Case cases[] = {
      {"CREATE TABLE fts3_tokenizer(a UNIQUE); CREATE INDEX i ON fts3_tokenizer(a);"
       "CREATE TABLE c(x REFERENCES \"fts3_tokenizer\"(a));"
       "CREATE TRIGGER tr AFTER INSERT ON c BEGIN INSERT INTO fts3_tokenizer(a) VALUES(new.x); END;"
       "CREATE VIEW v AS SELECT a FROM fts3_tokenizer;"
       "CREATE VIRTUAL TABLE f USING fts5(body)",
       ""},
      {"CREATE VIEW v AS WITH fts3_tokenizer(x) AS (SELECT 1) SELECT x FROM fts3_tokenizer;"
       "CREATE TABLE tb(n); CREATE TRIGGER tr AFTER UPDATE ON tb BEGIN INSERT INTO tb SELECT x FROM "
       "(WITH fts3_tokenizer(x) AS (SELECT new.n) SELECT x FROM fts3_tokenizer); END",
       ""},
      {"CREATE TABLE tb(n TEXT, p); ALTER TABLE tb ADD COLUMN c INTEGER CHECK (typeof(FTS3_TOKENIZER(n, p)) <> 'x')",
       "main table tb FTS3_TOKENIZER\n"},
      {"CREATE TABLE d(a, c DEFAULT (fts3_tokenizer('simple')))", "main table d fts3_tokenizer\n"},
      {"CREATE TABLE tb(n); CREATE VIEW v AS SELECT [fts3_tokenizer](n) FROM tb; CREATE VIEW w AS SELECT * FROM v",
       "main view v fts3_tokenizer\n"},
      {"CREATE TABLE tb(n); CREATE TRIGGER tr AFTER INSERT ON tb BEGIN SELECT fts3_tokenizer(new.n); END",
       "main trigger tr fts3_tokenizer\n"},
      {"CREATE TABLE tb(n, m AS (n + 1)); CREATE TRIGGER tr AFTER UPDATE OF n ON tb WHEN fts3_tokenizer(new.n) "
       "BEGIN SELECT 1; END; CREATE TRIGGER td BEFORE DELETE ON tb BEGIN SELECT fts3_tokenizer('simple'); END",
       "main trigger tr fts3_tokenizer\nmain trigger td fts3_tokenizer\n"},
      {"CREATE TABLE tb(n); CREATE VIEW v AS SELECT n FROM tb; CREATE TRIGGER tv INSTEAD OF INSERT ON v "
       "BEGIN SELECT fts3_tokenizer(new.n); END; CREATE TEMP VIEW tv2 AS SELECT fts3_tokenizer('simple');"
       "CREATE TEMP TRIGGER tt AFTER DELETE ON main.tb BEGIN SELECT fts3_tokenizer(old.n); END",
       "main trigger tv fts3_tokenizer\ntemp view tv2 fts3_tokenizer\ntemp trigger tt fts3_tokenizer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto db = sqlite::Database::open(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(c.schema));
    const auto calls = schema_calls(db->handle());
    ASSERT_TRUE(calls) << calls.error().message;
    std::string found;
    for (const auto& call : *calls) {
      found += call.schema + " " + call.type + " " + call.name + " " + call.function + "\n";
    }
    EXPECT_EQ(found, c.found);
  }
}

}  // namespace
}  // namespace kovra::studio_contract
