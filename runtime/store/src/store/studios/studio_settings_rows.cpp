// The settings rows of installed Studios.

#include "kovra/runtime/store/studio_settings_rows.hpp"

#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store::studio_settings_rows {

// Keeps one row per install with two texts, studio and desktop, which pass through as they are,
// without being parsed or checked. save writes both at once, row reads them back, and remove
// deletes them; an install with no saved row gives an empty optional.
Result<std::optional<Row>> row(sqlite::Database& db, std::string_view install_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT studio,desktop FROM studio_settings WHERE install=?1", install_id));
  KOVRA_TRY(const bool found, stmt.step());
  if (!found) return std::optional<Row>();
  return std::optional<Row>(Row{std::string(stmt.column_text(0)), std::string(stmt.column_text(1))});
}

// Both texts are replaced together, so a caller that changes just one must pass the other's
// current value too, or it is overwritten.
Result<void> save(sqlite::Database& db, std::string_view install_id, std::string_view studio,
                  std::string_view desktop) {
  // Held in a named string so that the view bound below points at memory that lives through the
  // call.
  const std::string now = now_rfc3339();
  return detail::exec(db,
                      "INSERT INTO studio_settings(install,studio,desktop,updated_at) VALUES(?1,?2,?3,?4) "
                      "ON CONFLICT(install) DO UPDATE SET studio=excluded.studio,desktop=excluded.desktop,"
                      "updated_at=excluded.updated_at",
                      install_id, studio, desktop, std::string_view(now));
}

// Succeeds even if nothing was saved, and row returns an empty optional afterwards.
Result<void> remove(sqlite::Database& db, std::string_view install_id) {
  return detail::exec(db, "DELETE FROM studio_settings WHERE install=?1", install_id);
}

}  // namespace kovra::runtime::store::studio_settings_rows
