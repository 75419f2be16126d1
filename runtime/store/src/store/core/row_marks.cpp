// The remembered newest rows of the start-up repairs (row_marks.hpp). The table and column names
// are the program's own constants; the remembered key is bound.

#include "store/core/row_marks.hpp"

#include <optional>
#include <string>

#include "kovra/runtime/store/metadata_values.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::detail {

Result<std::int64_t> rows_after(sqlite::Database& db, const RowMark& mark) {
  KOVRA_TRY(const auto newest, metadata_value(db, mark.name));
  if (!newest) return std::int64_t{0};
  KOVRA_TRY(auto read, bound(db,
                             "SELECT rowid FROM " + std::string(mark.table) + " WHERE " + std::string(mark.key) +
                                 "=?1",
                             std::string_view(*newest)));
  KOVRA_TRY(const bool row, read.step());
  return row ? read.column_int64(0) : std::int64_t{0};
}

Result<void> remember_newest(sqlite::Database& db, const RowMark& mark) {
  KOVRA_TRY(auto read, db.prepare_pooled("SELECT " + std::string(mark.key) + " FROM " + std::string(mark.table) +
                                         " ORDER BY rowid DESC LIMIT 1"));
  KOVRA_TRY(const bool row, read.step());
  if (!row) return ok();
  const std::string newest(read.column_text(0));
  KOVRA_TRY(const auto kept, metadata_value(db, mark.name));
  if (kept == newest) return ok();
  return set_metadata_value(db, mark.name, newest);
}

}  // namespace kovra::runtime::store::detail
