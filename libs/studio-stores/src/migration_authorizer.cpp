// What a migration's own statements may do.

#include <sqlite3.h>

#include "kovra/studio_contract/reserved_names.hpp"
#include "kovra/studio_contract/store_sql_rules.hpp"
#include "kovra/studio_stores/migrate.hpp"

namespace kovra::studio_stores {
namespace {

bool reserved(const char* table) { return table != nullptr && studio_contract::is_reserved_name(table); }

int deny_reserved(const char* table) { return reserved(table) ? SQLITE_DENY : SQLITE_OK; }

}  // namespace

int migration_authorizer(void*, int action, const char* a1, const char* a2, const char*, const char*) {
  if (studio_contract::outside_store_sql(action, a1, a2)) return SQLITE_DENY;
  if (studio_contract::is_full_text_pragma(action, a1, a2)) return SQLITE_OK;
  if (studio_contract::changes_reserved_schema(action, a1, a2)) return SQLITE_DENY;
  switch (action) {
    case SQLITE_PRAGMA:
    case SQLITE_TRANSACTION:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_READ:
      return deny_reserved(a1);
    default:
      return SQLITE_OK;
  }
}

}  // namespace kovra::studio_stores
