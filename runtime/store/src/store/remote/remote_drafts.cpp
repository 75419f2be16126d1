// The draft rows, one bound statement each.

#include "kovra/runtime/store/remote_drafts.hpp"

#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::remote {

// No row gives an empty optional, while a draft stored as empty text comes back as an empty
// string, so callers can tell them apart.
Result<std::optional<std::string>> load_draft(sqlite::Database& db, std::string_view scope, std::string_view key) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT value FROM remote_drafts WHERE scope=?1 AND key=?2", scope, key));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

// Replaces any earlier value; the conflict clause needs scope and key to be unique together.
Result<void> store_draft(sqlite::Database& db, std::string_view scope, std::string_view key, std::string_view value) {
  return detail::exec(db,
                      "INSERT INTO remote_drafts(scope, key, value) VALUES(?1, ?2, ?3) "
                      "ON CONFLICT(scope, key) DO UPDATE SET value=excluded.value",
                      scope, key, value);
}

// Succeeds even when there is no such draft.
Result<void> delete_draft(sqlite::Database& db, std::string_view scope, std::string_view key) {
  return detail::exec(db, "DELETE FROM remote_drafts WHERE scope=?1 AND key=?2", scope, key);
}

Result<bool> insert_draft_if_absent(sqlite::Database& db, std::string_view scope, std::string_view key,
                                    std::string_view value) {
  KOVRA_TRY_VOID(
      detail::exec(db, "INSERT OR IGNORE INTO remote_drafts(scope, key, value) VALUES(?1, ?2, ?3)", scope, key, value));
  // An ignored insert changes no rows, so true means this call stored the value and false that the
  // existing draft was kept.
  return db.changes() > 0;
}

// Drafts under other scopes stay.
Result<void> delete_remote_drafts(sqlite::Database& db) {
  return db.exec("DELETE FROM remote_drafts WHERE scope='remote'");
}

}  // namespace kovra::runtime::store::remote
