// Lookups over the Studio drafts of projects.

#include "kovra/runtime/store/studio_drafts.hpp"

#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::studio_drafts {

// Looks up a row of studio_drafts by its studio_id and returns a copy of its project_id; no match
// is an empty optional, while a failed statement is an error.
Result<std::optional<std::string>> project_of_draft(sqlite::Database& db, std::string_view studio_id) {
  KOVRA_TRY(auto stmt, store::detail::bound(db, "SELECT project_id FROM studio_drafts WHERE studio_id=?1", studio_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

}  // namespace kovra::runtime::store::studio_drafts
