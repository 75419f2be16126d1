// The keyed texts of `metadata`.

#include "kovra/runtime/store/metadata_values.hpp"

#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store {

// A key without a row reads as an empty optional, not as an error, which keeps it apart from a
// stored empty text.
Result<std::optional<std::string>> metadata_value(sqlite::Database& db, std::string_view key) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT value FROM metadata WHERE key=?1", key));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

// Relies on key being the primary key of metadata: a second write replaces the value instead of
// failing.
Result<void> set_metadata_value(sqlite::Database& db, std::string_view key, std::string_view value) {
  return detail::exec(
      db, "INSERT INTO metadata(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value", key,
      value);
}

}  // namespace kovra::runtime::store
