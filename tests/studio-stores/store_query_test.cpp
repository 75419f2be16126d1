// The agent's read-only queries and store descriptions on small hand-made store files: what a
// query may not do, what it answers, and what a description leaves out.

#include <gtest/gtest.h>

#include <cmath>

#include "kovra/base/json.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/studio_stores/store_query.hpp"
#include "kovra/studio_stores/store_schema.hpp"
#include "store_fixture.hpp"

namespace kovra::studio_stores::testing {
namespace {

using StoreQueryTest = StoreTest;

// Runs queries and descriptions on store files written through a plain connection, and compares
// the answer as text. A success becomes its JSON, or a short count of rows with the truncated
// flag, and a failure becomes its message, so one expected string covers both outcomes. Several
// tests loop over a table of SQL and expected text against a single file. Where a statement tries
// to write, a dump taken before the loop is compared after each case, so a change shows at the
// statement that caused it.
std::string answer(const Result<json::Object>& r) { return r ? json::to_string(*r) : r.error().message; }

// A store as a core would leave it: its own tables beside the runtime's reserved ones.
void make_items_store(const fs::path& file, int rows) {
  // The two kovra_studio_ tables are the ones that queries must not reach and descriptions omit;
  // the two migration rows give schema version 2. The quote inside odd"name checks that table
  // names are escaped, both in the SQL that counts rows and in the JSON.
  run_sql(file,
          "CREATE TABLE kovra_studio_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
          "INSERT INTO kovra_studio_meta VALUES('install_id','i1');"
          "CREATE TABLE kovra_studio_migrations(version INTEGER PRIMARY KEY, name TEXT);"
          "INSERT INTO kovra_studio_migrations VALUES(1,'a'),(2,'b');"
          "CREATE TABLE items(id INTEGER PRIMARY KEY, title TEXT NOT NULL, price REAL, data BLOB);"
          "CREATE VIEW recent AS SELECT id FROM items;"
          "CREATE TABLE \"odd\"\"name\"(x);"
          "INSERT INTO \"odd\"\"name\" VALUES(1),(2),(3);");
  // Fills the table in one statement by counting from 1 to `rows`; row 2, for example, is (2,
  // 't2', 3.0, 16 zero bytes). The count starts with an unconditional 1, so even `rows` = 0
  // inserts one row.
  run_sql(file, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(rows) +
                    ") INSERT INTO items(id,title,price,data) SELECT i,'t'||i,i*1.5,zeroblob(16) FROM n");
}

TEST_F(StoreQueryTest, RefusalsAndLimitsLeaveTheStoreAsItWas) {
  const fs::path file = store_file();
  // 500 rows exceed each limit asked for below except 1000, and that one is lowered to 200, so an
  // unfiltered SELECT is cut by the limit and not by the end of the table.
  make_items_store(file, 500);
  const auto before = dump(file);
  struct Case {
    std::string sql;
    std::uint64_t limit;
    std::string expect;  // the error text, or "rows=N truncated=B"
  };
  const std::vector<Case> cases = {
      {"SELECT id FROM items", 50, "rows=50 truncated=true"},
      {"SELECT id FROM items", 1000, "rows=200 truncated=true"},
      {"SELECT id FROM items", 0, "rows=1 truncated=true"},
      {"SELECT id FROM items WHERE id<=200", 200, "rows=200 truncated=false"},
      {"SELECT id FROM items LIMIT 3;  -- trailing comment", 50, "rows=3 truncated=false"},
      {"DELETE FROM items", 50, "studio_query_not_read_only"},
      {"UPDATE items SET title='x'", 50, "studio_query_not_read_only"},
      {"PRAGMA user_version", 50, "studio_query_not_read_only"},
      {"PRAGMA writable_schema=1", 50, "studio_query_not_read_only"},
      {"BEGIN", 50, "studio_query_not_read_only"},
      {"SAVEPOINT s", 50, "studio_query_not_read_only"},
      {"ATTACH '" + (root_ / "made.sqlite").string() + "' AS other", 50, "studio_query_not_read_only"},
      {"CREATE TABLE t(x)", 50, "studio_query_not_read_only"},
      {"SELECT * FROM kovra_studio_meta", 50, "studio_query_internal_table"},
      {"SELECT * FROM sqlite_schema", 50, "studio_query_internal_table"},
      {"SELECT * FROM sqlite_master", 50, "studio_query_internal_table"},
      {"SELECT (SELECT value FROM kovra_studio_meta) FROM items", 50, "studio_query_internal_table"},
      {"SELEC id FROM items", 50, "studio_query_invalid: near \"SELEC\": syntax error"},
      {"SELECT nope FROM items", 50, "studio_query_invalid: no such column: nope"},
      {"SELECT 1; SELECT 2", 50, "studio_query_invalid: only one SQL statement may be given"},
      {"SELECT 1; DELETE FROM items", 50, "studio_query_not_read_only"},
      {"", 50, "studio_query_invalid: the text holds no SQL statement"},
      {"SELECT zeroblob(1000000000)", 50, "studio_query_invalid: string or blob too big"},
      {"SELECT randomblob(100000000)", 50, "studio_query_invalid: string or blob too big"},
      {"SELECT * FROM pragma_journal_mode('wal')", 50, "studio_query_not_read_only"},
      {"SELECT * FROM pragma_user_version", 50, "studio_query_not_read_only"},
      {"SELECT hex(fts3_tokenizer('simple'))", 50, "studio_query_not_read_only"},
      {"SELECT id FROM items WHERE id=?1", 50, "Wrong number of parameters passed to query. Got 0, needed 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // The limit goes in as the case gives it, so any clamping seen in the result is done by query
    // itself.
    auto result = query(file, c.sql, c.limit);
    std::string got = result ? "rows=" + std::to_string(result->at("rows").as_array().size()) +
                                   " truncated=" + (result->at("truncated").as_bool() ? "true" : "false")
                             : result.error().message;
    EXPECT_EQ(got, c.expect);
    // Checked after the accepted queries too, since reading must leave the schema, the rows and
    // user_version alone as well.
    EXPECT_EQ(dump(file), before);
  }
  // ATTACH creates a missing database file, which the dump of the store would not show, so the
  // refusal has to come before the statement runs.
  EXPECT_FALSE(fs::exists(root_ / "made.sqlite"));
}

TEST_F(StoreQueryTest, ValuesAreConvertedAndCut) {
  const fs::path file = store_file();
  // The columns have no declared type, so SQLite stores the values without converting them. The
  // last one is text made of the bytes 61 ff 62, where ff is not valid UTF-8.
  run_sql(file,
          "CREATE TABLE v(a, b, c, d, e);"
          "INSERT INTO v VALUES(NULL, 7, 2.5, zeroblob(16), CAST(x'61ff62' AS TEXT));");
  // A blob is answered by its size only, and the invalid byte becomes U+FFFD, written here as EF
  // BF BD. Those bytes need an ordinary literal, since a raw one keeps escapes as text, and it
  // must end before the "b", which would otherwise be read as another hex digit. The alias shows
  // that columns carry the names the query gives them.
  EXPECT_EQ(answer(query(file, "SELECT a, b, c, d, e AS text FROM v", 50)),
            R"({"columns":["a","b","c","d","text"],"rows":[[null,7,2.5,"<16 bytes>","a)"
            "\xEF\xBF\xBD"
            R"(b"]],"truncated":false})");
  // 9e999 reads as an infinity; the difference of two of them is NaN.
  EXPECT_EQ(answer(query(file, "SELECT 9e999, 9e999 - 9e999", 50)),
            R"({"columns":["9e999","9e999 - 9e999"],"rows":[[null,null]],"truncated":false})");

  // 5000 two-byte characters are cut to 2000 characters, which is 4000 bytes. A cut made by bytes
  // would give another count here and could split a character.
  auto long_text = query(file, "SELECT printf('%.*c', 5000, 'é') || ''", 50);
  ASSERT_TRUE(long_text) << long_text.error().message;
  const std::string cut(long_text->at("rows").as_array()[0].as_array()[0].as_string());
  EXPECT_EQ(unicode::count_scalars(cut), 2000u);

  // Rows of twenty 2000-character texts: the budget is passed after the second row, so the third is
  // not kept.
  std::string wide = "SELECT t";
  // Starts at 1 because `wide` already selects the first t, which makes twenty columns.
  for (int i = 1; i < 20; ++i) wide += ", t";
  // Each text of 3000 is cut to 2000, so a row carries about 40,000 characters: one row stays
  // under the budget and two pass it. With ten rows available and a limit of 200, neither the data
  // nor the limit can be what stops the answer at two.
  auto big = query(file, "WITH RECURSIVE n(i, t) AS (SELECT 1, printf('%.*c', 3000, 'x') UNION ALL "
                         "SELECT i+1, t FROM n WHERE i<10) " + wide + " FROM n", 200);
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->at("rows").as_array().size(), 2u);
  EXPECT_TRUE(big->at("truncated").as_bool());
}

// The answer's text stays within its bound whatever the row or the names take: a row that would
// pass it is left out, names that alone pass it refuse the query with the reason. Each value is
// 2,000 characters that JSON writes as six bytes each (12,002 bytes with its quotes).
TEST_F(StoreQueryTest, AnAnswerStaysWithinItsBound) {
  const fs::path file = store_file();
  std::string named = "CREATE TABLE named(";
  // The leading number keeps the names distinct, as SQLite refuses duplicate columns. 200 names of
  // more than 8000 bytes come to over 1,600,000, past the bound of 1,048,576 before any row is
  // written.
  for (int c = 0; c < 200; ++c) named += (c > 0 ? ", \"" : "\"") + std::to_string(c) + std::string(8000, 'n') + "\"";
  run_sql(file, named + "); INSERT INTO named DEFAULT VALUES;");
  const auto values = [](int count) {
    std::string sql = "SELECT ";
    for (int c = 0; c < count; ++c) sql += (c > 0 ? ", " : "") + std::string("printf('%.*c', 2000, char(1))");
    return sql;
  };
  struct Case {
    std::string sql;
    std::string expect;  // "rows=N truncated=B", or the refusal
  };
  // 80 values take 960,160 bytes and fit, while 90 take 1,080,180 and the row is dropped. Three
  // rows of ten would take only 360,060, so what stops them after the first is the smaller row
  // budget. That budget must weigh the written size: 20,000 characters end the answer here, while
  // 40,000 plain ones did not in the test above. The row that passes it is still kept.
  const std::vector<Case> cases = {
      {values(80), "rows=1 truncated=false"},
      {values(90), "rows=0 truncated=true"},
      {values(10) + " FROM (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3)", "rows=1 truncated=true"},
      {"SELECT * FROM named",
       "studio_query_invalid: the names of the answer's 200 columns take more than 1048576 bytes; select fewer "
       "columns, or name them shorter with AS"},
  };
  for (const auto& c : cases) {
    // The statements run to thousands of characters, so the trace shows only their start.
    SCOPED_TRACE(c.sql.substr(0, 80));
    auto got = query(file, c.sql, 200);
    // A refusal has no rows to count or measure, so only its message is compared.
    if (!got) {
      EXPECT_EQ(got.error().message, c.expect);
      continue;
    }
    // Measures the whole serialized answer, including the column names and punctuation, and not
    // just the values.
    EXPECT_LE(json::to_string(*got).size(), kQueryAnswerBytes);
    EXPECT_EQ("rows=" + std::to_string(got->at("rows").as_array().size()) +
                  " truncated=" + (got->at("truncated").as_bool() ? "true" : "false"),
              c.expect);
  }
}

TEST_F(StoreQueryTest, MissingOrLinkedStoreIsRefusedAndNothingIsMade) {
  const fs::path outside = root_ / "outside.sqlite";
  // The link's target is a sound store with an items table, so the failure further down can only
  // come from the link.
  make_items_store(outside, 3);
  EXPECT_EQ(answer(query(store_file(), "SELECT 1", 50)), "studio_store_empty");
  EXPECT_EQ(answer(describe_schema(store_file())), "studio_store_empty");
  // Opening a database for writing would create the file, so its absence shows that neither call
  // did that.
  EXPECT_FALSE(fs::exists(store_file()));
  // The folder has to exist before a link can be placed in it, as nothing has created this store
  // yet.
  fs::create_directories(store_file().parent_path());
  fs::create_symlink(outside, store_file());
  EXPECT_EQ(answer(query(store_file(), "SELECT * FROM items", 50)), "unable to open database file");
  EXPECT_EQ(answer(describe_schema(store_file())), "unable to open database file");
}

// A full-text table reads like any other (searches, ranking, highlights, counts) and stays
// unwritable, as do its own tables; the description names it by its module and leaves its own
// tables out.
TEST_F(StoreQueryTest, AFullTextTableIsReadAndDescribedAsSuch) {
  const fs::path file = store_file();
  // Creating docs also creates its own tables, such as docs_data and docs_config. docs_extra
  // shares their prefix but is an ordinary table, so a description that left tables out by prefix
  // alone would lose it.
  run_sql(file,
          "CREATE VIRTUAL TABLE docs USING fts5(title, body);"
          "INSERT INTO docs VALUES('hello', 'the world'), ('bye', 'the moon');"
          "CREATE TABLE docs_extra(x); INSERT INTO docs_extra VALUES(1);");
  const auto before = dump(file);
  // bm25 gives lower numbers to better matches, so testing for less than 0 avoids fixing an exact
  // score. Both rows match "the" equally well, and the title breaks the tie, with "bye" first. The
  // 'optimize' insert is an FTS5 command that would rewrite the index, so it is refused like any
  // other write.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT count(*) AS n FROM docs", R"({"columns":["n"],"rows":[[2]],"truncated":false})"},
      {"SELECT title FROM docs WHERE docs MATCH 'hello'",
       R"({"columns":["title"],"rows":[["hello"]],"truncated":false})"},
      {"SELECT highlight(docs, 1, '[', ']') AS h, bm25(docs) < 0 AS ranked FROM docs WHERE docs MATCH 'moon'",
       R"({"columns":["h","ranked"],"rows":[["the [moon]",1]],"truncated":false})"},
      {"SELECT title FROM docs WHERE docs MATCH 'the' ORDER BY rank, title",
       R"({"columns":["title"],"rows":[["bye"],["hello"]],"truncated":false})"},
      {"INSERT INTO docs VALUES('x', 'y')", "studio_query_not_read_only"},
      {"INSERT INTO docs(docs) VALUES('optimize')", "studio_query_not_read_only"},
      // The connection's defensive mode refuses these before the authorizer sees them.
      {"DELETE FROM docs_data", "studio_query_invalid: table docs_data may not be modified"},
      {"UPDATE docs_config SET v = 1", "studio_query_invalid: table docs_config may not be modified"},
  };
  for (const auto& [sql, expected] : cases) {
    EXPECT_EQ(answer(query(file, sql, 50)), expected) << sql;
    // The dump also lists the index's own tables, so a change to the index would show even if the
    // documents read the same.
    EXPECT_EQ(dump(file), before) << sql;
  }
  // Full-text columns have no type, and FTS5's hidden columns, docs and rank, do not appear. The
  // schema version is null because this store has no kovra_studio_migrations table.
  EXPECT_EQ(answer(describe_schema(file)),
            R"({"tables":[{"name":"docs","kind":"fts5","columns":[)"
            R"({"name":"title","type":"","not_null":false,"primary_key":false},)"
            R"({"name":"body","type":"","not_null":false,"primary_key":false}],"rows":2},)"
            R"({"name":"docs_extra","kind":"table","columns":[)"
            R"({"name":"x","type":"","not_null":false,"primary_key":false}],"rows":1}],)"
            R"("schema_version":null})");
}

// A full-text table whose own tables were changed outside the Studio, beside a sound one: only
// what reaches it fails, and the failure names it; the description lists it with why.
TEST_F(StoreQueryTest, ADamagedFullTextTableFailsOnlyWhatReachesIt) {
  const fs::path file = store_file();
  // The UPDATE sets the format version of docs to 99, which the plain connection of run_sql allows
  // although the query connection refuses such writes. It comes last because docs must be filled
  // while it still works. `good` and `items` stay sound, and docs_view reaches the damage
  // indirectly.
  run_sql(file,
          "CREATE TABLE items(x); INSERT INTO items VALUES(1),(2);"
          "CREATE VIRTUAL TABLE docs USING fts5(body); INSERT INTO docs VALUES('hello');"
          "CREATE VIRTUAL TABLE good USING fts5(body); INSERT INTO good VALUES('world');"
          "CREATE VIEW docs_view AS SELECT body FROM docs;"
          "UPDATE docs_config SET v = 99 WHERE k = 'version';");
  const std::string damaged =
      "studio_query_invalid: the full-text table docs cannot be read: "
      "invalid fts5 file format (found 99, expected 4) - run 'rebuild'";
  // The view's failure names docs, the table at fault, and not the view. The DELETE shows that
  // damage elsewhere in the file does not change how a write to a sound table is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT count(*) AS n FROM items", R"({"columns":["n"],"rows":[[2]],"truncated":false})"},
      {"SELECT body FROM good WHERE good MATCH 'world'",
       R"({"columns":["body"],"rows":[["world"]],"truncated":false})"},
      {"SELECT body FROM docs", damaged},
      {"SELECT body FROM docs WHERE docs MATCH 'hello'", damaged},
      {"SELECT body FROM docs_view", damaged},
      {"DELETE FROM items", "studio_query_not_read_only"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(answer(query(file, sql, 50)), expected) << sql;
  // The description succeeds as a whole: a table that cannot be read gets empty columns, null rows
  // and an error, while the others are described in full. The view's error also names docs, since
  // its own entry would not tell where the damage lies.
  EXPECT_EQ(answer(describe_schema(file)),
            R"({"tables":[{"name":"docs","kind":"fts5","columns":[],"rows":null,)"
            R"("error":"invalid fts5 file format (found 99, expected 4) - run 'rebuild'"},)"
            R"({"name":"docs_view","kind":"view","columns":[],"rows":null,"error":"the full-text table docs )"
            R"(cannot be read: invalid fts5 file format (found 99, expected 4) - run 'rebuild'"},)"
            R"({"name":"good","kind":"fts5","columns":[{"name":"body","type":"","not_null":false,)"
            R"("primary_key":false}],"rows":1},)"
            R"({"name":"items","kind":"table","columns":[{"name":"x","type":"","not_null":false,)"
            R"("primary_key":false}],"rows":2}],"schema_version":null})");
}

TEST_F(StoreQueryTest, DescriptionLeavesOutInternalTablesAndSummariesSayWhatIsMissing) {
  make_items_store(store_file("notes"), 12);
  // Entries come in name order. A view's rows are null even when it can be read, so null alone
  // does not mean damage. `id` is not marked not_null, because the flag follows the declaration
  // and a primary key does not set it.
  EXPECT_EQ(
      answer(describe_schema(store_file("notes"))),
      R"({"tables":[{"name":"items","kind":"table","columns":[)"
      R"({"name":"id","type":"INTEGER","not_null":false,"primary_key":true},)"
      R"({"name":"title","type":"TEXT","not_null":true,"primary_key":false},)"
      R"({"name":"price","type":"REAL","not_null":false,"primary_key":false},)"
      R"({"name":"data","type":"BLOB","not_null":false,"primary_key":false}],"rows":12},)"
      R"({"name":"odd\"name","kind":"table","columns":[{"name":"x","type":"","not_null":false,"primary_key":false}],)"
      R"("rows":3},)"
      R"({"name":"recent","kind":"view","columns":[{"name":"id","type":"INTEGER","not_null":false,)"
      R"("primary_key":false}],"rows":null}],)"
      R"("schema_version":2})");
  // A store without the runtime's tables, as it stands before any migration has been recorded.
  run_sql(store_file("bare"), "CREATE TABLE a(x)");
  // Keys join the install id and the store name, in the order asked for. "gone" has no file; it
  // gets a reason in place of tables and does not stop "bare" after it from being summarised.
  EXPECT_EQ(json::to_string(store_summaries("i1", data_, {"notes", "gone", "bare"})),
            R"({"i1:notes":[{"table":"items","rows":12,"columns":["id","title","price","data"]},)"
            R"({"table":"odd\"name","rows":3,"columns":["x"]},{"table":"recent","rows":null,"columns":["id"]}],)"
            R"("i1:gone":{"omitted":"unavailable"},"i1:bare":[{"table":"a","rows":0,"columns":["x"]}]})");
  EXPECT_EQ(answer(describe_schema(store_file("bare"))).find("\"schema_version\":null") != std::string::npos, true);
  // Missing parts are filled in and raise no error: a column without a name becomes null and keeps
  // its place in the list.
  EXPECT_EQ(json::to_string(table_summary(json::parse(R"({"name":"n","rows":4,"columns":[{"name":"c"},{}]})").value())),
            R"({"table":"n","rows":4,"columns":["c",null]})");
  // Without rows the count is null, not 0, so unknown stays distinct from empty; without columns
  // the list is empty.
  EXPECT_EQ(json::to_string(table_summary(json::parse(R"({"name":"n"})").value())),
            R"({"table":"n","rows":null,"columns":[]})");
}

}  // namespace
}  // namespace kovra::studio_stores::testing
