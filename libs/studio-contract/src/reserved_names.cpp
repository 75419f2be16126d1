#include "kovra/studio_contract/reserved_names.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "kovra/base/sqlite.hpp"

namespace kovra::studio_contract {
namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool reserved(const char* name) { return name != nullptr && is_reserved_name(name); }

}  // namespace

bool is_reserved_name(std::string_view name) {
  if (name.size() < kReservedNamePrefix.size()) return false;
  for (std::size_t i = 0; i < kReservedNamePrefix.size(); ++i) {
    if (lower_ascii(name[i]) != kReservedNamePrefix[i]) return false;
  }
  return true;
}

bool changes_reserved_schema(int action, const char* first, const char* second) {
  switch (action) {
    // The table, view or virtual table is named first.
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
      return reserved(first);
    // After the schema's name comes the altered table.
    case SQLITE_ALTER_TABLE:
      return reserved(second);
    // The index's or trigger's own name, then the table it belongs to: neither may be ours.
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_TEMP_TRIGGER:
      return reserved(first) || reserved(second);
    default:
      return false;
  }
}

namespace {

constexpr std::string_view kSchemaSql =
    "SELECT 'main', type, name, tbl_name FROM main.sqlite_schema "
    "UNION ALL SELECT 'temp', type, name, tbl_name FROM temp.sqlite_schema";

}  // namespace

Result<std::vector<std::string>> reserved_schema(sqlite3* db) {
  // Prepared here rather than through a statement cache: the caller's cache holds the statement
  // being judged.
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, kSchemaSql.data(), static_cast<int>(kSchemaSql.size()), &raw, nullptr);
  sqlite::Statement stmt(raw);
  if (rc != SQLITE_OK) return sqlite::error_of(db, rc);
  std::vector<std::string> out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    if (!is_reserved_name(stmt.column_text(2)) && !is_reserved_name(stmt.column_text(3))) continue;
    // The parts joined by NUL, which no schema text holds, so they never run into each other.
    std::string entry(stmt.column_text(0));
    for (int part = 1; part < 4; ++part) entry.append(1, '\0').append(stmt.column_text(part));
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool gained_reserved_entry(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  return !std::includes(before.begin(), before.end(), after.begin(), after.end());
}

}  // namespace kovra::studio_contract
