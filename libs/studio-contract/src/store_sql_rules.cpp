#include "kovra/studio_contract/store_sql_rules.hpp"

#include <sqlite3.h>

#include "kovra/base/ascii.hpp"

namespace kovra::studio_contract {
namespace {

// SQLite compares function and module names without ASCII letter case.
bool names(const char* given, std::string_view wanted) {
  return given != nullptr && ascii::equals_ignoring_case(given, wanted);
}

}  // namespace

bool outside_store_sql(int action, const char*, const char* second) {
  switch (action) {
    // The function's name comes second.
    case SQLITE_FUNCTION:
      return names(second, "fts3_tokenizer");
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
