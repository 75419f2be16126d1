// The store authorizer: what a core's SQL may do to its own store. The runtime's records
// (kovra_studio_*) may be read but not changed, directly, by a schema change (an index, a trigger
// that would fire later in the runtime's own connection, a table or view of that name, dropping
// any of them) or otherwise; other databases cannot be attached; only the pragmas a core needs to
// inspect its schema are allowed.

#include <sqlite3.h>

#include <string_view>

#include "kovra/studio_worker_host/store_access.hpp"

namespace kovra::studio_worker_host {
namespace {

constexpr std::string_view kReservedPrefix = "kovra_studio_";

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// SQLite's names are case-blind: a new object named KOVRA_STUDIO_X takes a name of ours as well.
bool is_reserved(const char* name) {
  if (name == nullptr) return false;
  const std::string_view text(name);
  if (text.size() < kReservedPrefix.size()) return false;
  for (std::size_t i = 0; i < kReservedPrefix.size(); ++i) {
    if (lower_ascii(text[i]) != kReservedPrefix[i]) return false;
  }
  return true;
}

bool is_allowed_pragma(const char* name) {
  if (name == nullptr) return false;
  const std::string_view pragma(name);
  return pragma == "table_info" || pragma == "index_list" || pragma == "foreign_keys" ||
         pragma == "user_version";
}

Authorization deny_if(bool refused) { return refused ? Authorization::deny : Authorization::allow; }

}  // namespace

Authorization store_authorizer(int action, const char* arg1, const char* arg2) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return Authorization::deny;
    // The table, view or virtual table comes first.
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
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
      return deny_if(is_reserved(arg1));
    // After the schema's name comes the altered table.
    case SQLITE_ALTER_TABLE:
      return deny_if(is_reserved(arg2));
    // The index's or trigger's own name, then the table it belongs to: neither may be ours.
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_TEMP_TRIGGER:
      return deny_if(is_reserved(arg1) || is_reserved(arg2));
    case SQLITE_PRAGMA:
      return deny_if(!is_allowed_pragma(arg1));
    default:
      return Authorization::allow;
  }
}

}  // namespace kovra::studio_worker_host
