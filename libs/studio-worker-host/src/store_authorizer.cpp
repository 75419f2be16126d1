// The store authorizer: what a core's SQL may do to its own store. The runtime's records
// (kovra_studio_*) may be read but not changed, directly, by a schema change (an index, a trigger
// that would fire later in the runtime's own connection, a table or view of that name, dropping
// any of them) or otherwise; other databases cannot be attached; only the pragmas a core needs to
// inspect its schema are allowed (and the one the full-text module runs itself); no function or
// virtual table that reaches native code (the contract's store SQL rules). A rename into a
// reserved name is judged after the statement has run (StoreConnection).

#include <sqlite3.h>

#include <string_view>

#include "kovra/studio_contract/reserved_names.hpp"
#include "kovra/studio_contract/store_sql_rules.hpp"
#include "kovra/studio_worker_host/store_access.hpp"

namespace kovra::studio_worker_host {
namespace {

bool is_allowed_pragma(const char* name) {
  if (name == nullptr) return false;
  const std::string_view pragma(name);
  return pragma == "table_info" || pragma == "index_list" || pragma == "foreign_keys" ||
         pragma == "user_version";
}

Authorization deny_if(bool refused) { return refused ? Authorization::deny : Authorization::allow; }

}  // namespace

Authorization store_authorizer(int action, const char* arg1, const char* arg2) {
  if (studio_contract::outside_store_sql(action, arg1, arg2)) return Authorization::deny;
  if (studio_contract::is_full_text_pragma(action, arg1, arg2)) return Authorization::allow;
  if (studio_contract::changes_reserved_schema(action, arg1, arg2)) return Authorization::deny;
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return Authorization::deny;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      return deny_if(arg1 != nullptr && studio_contract::is_reserved_name(arg1));
    case SQLITE_PRAGMA:
      return deny_if(!is_allowed_pragma(arg1));
    default:
      return Authorization::allow;
  }
}

}  // namespace kovra::studio_worker_host
