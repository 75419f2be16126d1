#include "kovra/studio_contract/store_sql_rules.hpp"

#include <sqlite3.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "kovra/base/ascii.hpp"
#include "kovra/studio_contract/sql_tokens.hpp"

namespace kovra::studio_contract {
namespace {

// SQLite compares function and module names without ASCII letter case.
bool names(const char* given, std::string_view wanted) {
  return given != nullptr && ascii::equals_ignoring_case(given, wanted);
}

bool is_refused_function(std::string_view name) { return ascii::equals_ignoring_case(name, "fts3_tokenizer"); }

using Kind = SqlToken::Kind;

bool is_word(const SqlToken& token, std::string_view word) {
  return token.kind == Kind::name && ascii::equals_ignoring_case(token.text, word);
}

bool is_punctuation(const SqlToken& token, std::string_view text) {
  return token.kind == Kind::punctuation && token.text == text;
}

// A token SQLite may read as a name where its grammar asks for one: a string counts too there.
bool may_name(const SqlToken& token) {
  return token.kind == Kind::name || token.kind == Kind::quoted_name || token.kind == Kind::string;
}

// The last significant tokens read, the latest last: as many as the longest name position below
// needs.
class RecentTokens {
 public:
  static constexpr std::size_t kKept = 10;

  void push(const SqlToken& token) {
    tokens_[count_ % kKept] = token;
    ++count_;
  }

  // The token `back` places before the latest (0: the latest); none past those kept.
  const SqlToken* before(std::size_t back) const {
    if (back >= count_ || back >= kKept) return nullptr;
    return &tokens_[(count_ - 1 - back) % kKept];
  }

 private:
  SqlToken tokens_[kKept] = {};
  std::size_t count_ = 0;
};

// Whether the tokens at `back` and before it read `words` (the last word at `back`).
bool reads(const RecentTokens& recent, std::size_t back, std::initializer_list<std::string_view> words) {
  std::size_t at = back + words.size();
  for (const auto word : words) {
    const SqlToken* token = recent.before(--at);
    if (token == nullptr || !is_word(*token, word)) return false;
  }
  return true;
}

// Past a schema's name before an object's ("main.").
std::size_t past_qualifier(const RecentTokens& recent, std::size_t back) {
  const SqlToken* dot = recent.before(back);
  const SqlToken* schema = recent.before(back + 1);
  if (dot != nullptr && schema != nullptr && is_punctuation(*dot, ".") && may_name(*schema)) return back + 2;
  return back;
}

std::size_t past_if_not_exists(const RecentTokens& recent, std::size_t back) {
  return reads(recent, back, {"IF", "NOT", "EXISTS"}) ? back + 3 : back;
}

// Whether a name followed by "(" names a table whose columns follow, not a function, judged by
// the tokens before it: CREATE TABLE [IF NOT EXISTS] x(, INSERT|REPLACE ... INTO x(,
// REFERENCES x(, CREATE INDEX [IF NOT EXISTS] i ON x(, each x perhaps after a schema's name. The
// keywords here are reserved: SQLite never reads them as names. Every other place counts as a
// call, even where SQLite would read a name (a view's or a common table's columns, a type's
// size): a Studio can spell such a name otherwise.
bool names_table(const RecentTokens& recent) {
  std::size_t back = past_qualifier(recent, 0);
  if (reads(recent, back, {"INTO"}) || reads(recent, back, {"REFERENCES"})) return true;
  if (reads(recent, past_if_not_exists(recent, back), {"TABLE"})) return true;
  if (!reads(recent, back, {"ON"})) return false;
  const SqlToken* index = recent.before(back + 1);
  if (index == nullptr || !may_name(*index)) return false;
  back = past_if_not_exists(recent, past_qualifier(recent, back + 2));
  return reads(recent, back, {"INDEX"});
}

// Whether the significant token after the reader's place is "(".
bool opens_list(SqlTokens reader) {
  SqlToken token;
  return reader.next_significant(token) && is_punctuation(token, "(");
}

}  // namespace

std::optional<SqlTextRefusal> refused_sql_text(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) return SqlTextRefusal{SqlTextRefusal::Kind::nul_byte, {}};
  SqlTokens reader(sql);
  RecentTokens recent;
  SqlToken token;
  while (reader.next_significant(token)) {
    // SQLite calls only what it reads as a name, bare or quoted; never a string.
    const bool called = (token.kind == Kind::name && is_refused_function(token.text)) ||
                        (token.kind == Kind::quoted_name && is_refused_function(unquoted(token)));
    if (called && opens_list(reader) && !names_table(recent)) {
      return SqlTextRefusal{SqlTextRefusal::Kind::function, unquoted(token)};
    }
    recent.push(token);
  }
  return std::nullopt;
}

std::string refused_function_text(std::string_view name) {
  return "not authorized to use function: " + std::string(name);
}

bool outside_store_sql(int action, const char*, const char* second) {
  switch (action) {
    // The function's name comes second.
    case SQLITE_FUNCTION:
      return second != nullptr && is_refused_function(second);
    // The new table first, its module second.
    case SQLITE_CREATE_VTABLE:
      return !names(second, kStoreTableModule);
    default:
      return false;
  }
}

bool writes_table_text(int action) {
  switch (action) {
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_ALTER_TABLE:
      return true;
    default:
      return false;
  }
}

bool stores_body(int action) {
  switch (action) {
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
      return true;
    default:
      return false;
  }
}

bool is_full_text_pragma(int action, const char* first, const char* second) {
  return action == SQLITE_PRAGMA && first != nullptr && std::string_view(first) == "data_version" &&
         second == nullptr;
}

bool is_added_column_check(int action, const char* first, const char* second, std::string_view altered) {
  // SQLite names both the pragma and the table it checks exactly as its schema holds them.
  return action == SQLITE_PRAGMA && first != nullptr && std::string_view(first) == "quick_check" &&
         second != nullptr && !altered.empty() && std::string_view(second) == altered;
}

}  // namespace kovra::studio_contract
