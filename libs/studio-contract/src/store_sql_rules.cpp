#include "kovra/studio_contract/store_sql_rules.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>

#include "kovra/base/ascii.hpp"

namespace kovra::studio_contract {
namespace {

// SQLite compares function and module names without ASCII letter case.
bool names(const char* given, std::string_view wanted) {
  return given != nullptr && ascii::equals_ignoring_case(given, wanted);
}

bool is_refused_function(std::string_view name) { return ascii::equals_ignoring_case(name, "fts3_tokenizer"); }

// The bytes SQLite's tokenizer lets into a bare name: letters, digits, "_", "$" and every byte of
// a multi-byte UTF-8 character.
bool is_name_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         byte >= 0x80;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Reads SQL text token by token, as far as finding the names in it needs: comments and string
// literals are passed over whole, quoted names are unquoted, every other byte stands alone.
class SqlScanner {
 public:
  explicit SqlScanner(std::string_view sql) : sql_(sql) {}

  // The next name (bare or quoted), passing over what is not one; none at the end of the text.
  std::optional<std::string> next_name() {
    while (skip_space_and_comments()) {
      const char c = sql_[at_];
      if (c == '\'') {
        quoted(c);
      } else if (c == '"' || c == '`') {
        return quoted(c);
      } else if (c == '[') {
        const auto end = sql_.find(']', at_ + 1);
        std::string name(sql_.substr(at_ + 1, end == std::string_view::npos ? end : end - at_ - 1));
        at_ = end == std::string_view::npos ? sql_.size() : end + 1;
        return name;
      } else if (is_name_byte(c)) {
        const auto begin = at_;
        while (at_ < sql_.size() && is_name_byte(sql_[at_])) ++at_;
        return std::string(sql_.substr(begin, at_ - begin));
      } else {
        ++at_;
      }
    }
    return std::nullopt;
  }

  // Whether the next token is "(".
  bool opens_list() { return skip_space_and_comments() && sql_[at_] == '('; }

 private:
  // Moves past white space and comments; false at the end of the text.
  bool skip_space_and_comments() {
    while (at_ < sql_.size()) {
      if (is_space(sql_[at_])) {
        ++at_;
      } else if (sql_.substr(at_, 2) == "--") {
        const auto end = sql_.find('\n', at_);
        at_ = end == std::string_view::npos ? sql_.size() : end + 1;
      } else if (sql_.substr(at_, 2) == "/*") {
        const auto end = sql_.find("*/", at_ + 2);
        at_ = end == std::string_view::npos ? sql_.size() : end + 2;
      } else {
        return true;
      }
    }
    return false;
  }

  // The text between a quote at the cursor and its closing one, a doubled quote standing for one.
  std::string quoted(char quote) {
    std::string text;
    ++at_;
    while (at_ < sql_.size()) {
      const char c = sql_[at_++];
      if (c != quote) {
        text += c;
      } else if (at_ < sql_.size() && sql_[at_] == quote) {
        text += c;
        ++at_;
      } else {
        break;
      }
    }
    return text;
  }

  std::string_view sql_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<SqlTextRefusal> refused_sql_text(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) return SqlTextRefusal{SqlTextRefusal::Kind::nul_byte, {}};
  SqlScanner scanner(sql);
  while (auto name = scanner.next_name()) {
    if (is_refused_function(*name) && scanner.opens_list()) {
      return SqlTextRefusal{SqlTextRefusal::Kind::function, std::move(*name)};
    }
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
