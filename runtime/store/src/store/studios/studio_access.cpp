// Trust, developer mode and granted folders in the state database.

#include "kovra/runtime/store/studio_access.hpp"

#include "kovra/base/unicode.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store::studio_access {

namespace d = store::detail;

// Keeps three kinds of state: the package digest trusted for each install, the folders granted to
// it under a key, and one developer mode flag in the metadata table. Trust is stored as a digest,
// so a caller reads it with trusted_digest and does the comparison itself. Writing a grant or a
// trust again replaces the row and its time instead of adding a second one. An absent digest
// passed to set_trust withdraws the trust, and forget_install clears both the grants and the trust
// of an install.
Result<void> set_trust(sqlite::Database& db, std::string_view install_id, const std::optional<std::string>& digest) {
  if (!digest) return d::exec(db, "DELETE FROM studio_trust WHERE install=?1", install_id);
  return d::exec(db,
                 "INSERT INTO studio_trust(install,digest,trusted_at) VALUES(?1,?2,?3)"
                 " ON CONFLICT(install) DO UPDATE SET digest=excluded.digest, trusted_at=excluded.trusted_at",
                 install_id, *digest, store::now_rfc3339());
}

Result<std::optional<std::string>> trusted_digest(sqlite::Database& db, std::string_view install_id) {
  KOVRA_TRY(auto stmt, d::bound(db, "SELECT digest FROM studio_trust WHERE install=?1", install_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

Result<void> grant_folder(sqlite::Database& db, std::string_view install_id, std::string_view key,
                          std::string_view path) {
  // Checked before the write, so a refused path leaves an earlier grant under the same key as it
  // was.
  if (!unicode::is_valid_utf8(path)) return Error::coded("studio_folder_unavailable");
  return d::exec(db,
                 "INSERT INTO studio_folders(install,key,path,granted_at) VALUES(?1,?2,?3,?4)"
                 " ON CONFLICT(install,key) DO UPDATE SET path=excluded.path, granted_at=excluded.granted_at",
                 install_id, key, path, store::now_rfc3339());
}

Result<bool> revoke_folder(sqlite::Database& db, std::string_view install_id, std::string_view key) {
  KOVRA_TRY_VOID(d::exec(db, "DELETE FROM studio_folders WHERE install=?1 AND key=?2", install_id, key));
  // changes() reports the latest write on this connection, so it must directly follow the DELETE.
  // It gives 0 when the key was not granted, which makes the result false rather than an error.
  KOVRA_TRY(const auto changed, db.query_int64("SELECT changes()"));
  return changed > 0;
}

Result<std::vector<std::pair<std::string, std::string>>> granted_folders(sqlite::Database& db,
                                                                         std::string_view install_id) {
  // Ordering by key makes the list the same from call to call, whatever order the folders were
  // granted in.
  KOVRA_TRY(auto stmt, d::bound(db, "SELECT key, path FROM studio_folders WHERE install=?1 ORDER BY key", install_id));
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    out.emplace_back(std::string(stmt.column_text(0)), std::string(stmt.column_text(1)));
  }
  return out;
}

Result<void> forget_install(sqlite::Database& db, std::string_view install_id) {
  // Two separate statements: if this one fails, the trust row is not touched, and if the second
  // fails, undoing the first takes a transaction held by the caller.
  KOVRA_TRY_VOID(d::exec(db, "DELETE FROM studio_folders WHERE install=?1", install_id));
  return d::exec(db, "DELETE FROM studio_trust WHERE install=?1", install_id);
}

Result<bool> developer_mode(sqlite::Database& db) {
  KOVRA_TRY(auto stmt, d::bound(db, "SELECT value FROM metadata WHERE key=?1", kDeveloperModeKey));
  KOVRA_TRY(const bool row, stmt.step());
  // Only the exact text "1" means on; a missing row, NULL, "0" or "true" all read as off. The row
  // test comes first so that no column is read when the query returned nothing.
  return row && !stmt.column_is_null(0) && stmt.column_text(0) == "1";
}

Result<void> set_developer_mode(sqlite::Database& db, bool on) {
  // Turning the mode off stores "0" and keeps the row, and developer_mode reads that the same way
  // as no row.
  return d::exec(db,
                 "INSERT INTO metadata(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                 kDeveloperModeKey, std::string_view(on ? "1" : "0"));
}

}  // namespace kovra::runtime::store::studio_access
