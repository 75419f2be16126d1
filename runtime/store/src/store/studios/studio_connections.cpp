// The statements of `studio_connections`.

#include "kovra/runtime/store/studio_connections.hpp"

#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store::studio_connections {

namespace d = store::detail;

// Tracks which connections of an install are configured by the presence of a row, with the time it
// was last set. set_configured adds, refreshes or deletes one row, list_configured returns an
// install's rows as a map from key to time, and delete_all_configured clears them.
Result<std::map<std::string, std::string>> list_configured(sqlite::Database& db, std::string_view install_id) {
  KOVRA_TRY(auto stmt,
            d::bound(db, "SELECT key, configured_at FROM studio_connections WHERE install_id=?1", install_id));
  // The map sorts by key, which is why the query needs no ORDER BY.
  std::map<std::string, std::string> out;
  while (true) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    // One NULL in either column fails the whole listing, so a caller never gets a partial map.
    if (stmt.column_is_null(0) || stmt.column_is_null(1)) {
      return Error::coded("store", "studio_connections row is not text");
    }
    out.emplace(std::string(stmt.column_text(0)), std::string(stmt.column_text(1)));
  }
  return out;
}

Result<void> set_configured(sqlite::Database& db, std::string_view install_id, std::string_view key, bool configured) {
  // Being unconfigured is stored as no row at all, so clearing a key that was never set also
  // succeeds.
  if (!configured) {
    return d::exec(db, "DELETE FROM studio_connections WHERE install_id=?1 AND key=?2", install_id, key);
  }
  // Setting a key that is already configured keeps its single row and moves configured_at to the
  // present.
  return d::exec(db,
                 "INSERT INTO studio_connections(install_id,key,configured_at) VALUES(?1,?2,?3)\n"
                 "                 ON CONFLICT(install_id,key) DO UPDATE SET configured_at=excluded.configured_at",
                 install_id, key, store::now_rfc3339());
}

Result<void> delete_all_configured(sqlite::Database& db, std::string_view install_id) {
  return d::exec(db, "DELETE FROM studio_connections WHERE install_id=?1", install_id);
}

}  // namespace kovra::runtime::store::studio_connections
