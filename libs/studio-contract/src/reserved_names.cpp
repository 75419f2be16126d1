#include "kovra/studio_contract/reserved_names.hpp"

#include <sqlite3.h>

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

}  // namespace kovra::studio_contract
