// What a migration's own statements may do.

#include <sqlite3.h>

#include "kovra/studio_stores/migrate.hpp"

namespace kovra::studio_stores {
namespace {

bool reserved(const char* table) { return table != nullptr && is_reserved_table(table); }

int deny_reserved(const char* table) { return reserved(table) ? SQLITE_DENY : SQLITE_OK; }

}  // namespace

int migration_authorizer(void*, int action, const char* a1, const char* a2, const char*, const char*) {
  switch (action) {
    case SQLITE_PRAGMA:
    case SQLITE_TRANSACTION:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_READ:
      return deny_reserved(a1);
    case SQLITE_ALTER_TABLE:
      return deny_reserved(a2);
    // A trigger on one of our tables would fire inside the runtime's own statements later.
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
      return deny_reserved(a2);
    default:
      return SQLITE_OK;
  }
}

}  // namespace kovra::studio_stores
