// The SQL text rule every store road asks before SQLite reads a Studio's text: a NUL byte, and a
// call of the tokenizer function however it is written, are found; the same name where it calls
// nothing (inside a string literal or a comment, as a column, or as part of a longer name) is not.

#include <optional>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kovra::studio_contract
