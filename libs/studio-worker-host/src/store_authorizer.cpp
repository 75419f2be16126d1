// The store authorizer: what a core's SQL may do to its own store. The runtime's records
// (kovra_studio_*) may be read but not changed, directly, by a schema change or by a trigger that
// would fire later in the runtime's own connection; other databases cannot be attached; only the
// pragmas a core needs to inspect its schema are allowed.

#include <sqlite3.h>

#include <string_view>

#include "kovra/studio_worker_host/store_access.hpp"

namespace kovra::studio_worker_host {
namespace {

constexpr std::string_view kReservedPrefix = "kovra_studio_";

bool is_reserved(const char* table) {
  return table != nullptr && std::string_view(table).starts_with(kReservedPrefix);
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
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_DROP_TABLE:
      return deny_if(is_reserved(arg1));
    // The table comes second: after the schema name for ALTER TABLE, after the trigger's own
    // name for a trigger.
    case SQLITE_ALTER_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
      return deny_if(is_reserved(arg2));
    case SQLITE_PRAGMA:
      return deny_if(!is_allowed_pragma(arg1));
    default:
      return Authorization::allow;
  }
}

}  // namespace kovra::studio_worker_host
