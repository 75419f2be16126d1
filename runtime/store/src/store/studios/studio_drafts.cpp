// The rows of Studio drafts and their lookups.

#include "kovra/runtime/store/studio_drafts.hpp"

#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::studio_drafts {
namespace {

// The first row's first column of a single-text lookup.
template <class... Args>
Result<std::optional<std::string>> first_text(sqlite::Database& db, std::string_view sql, const Args&... args) {
  // The arguments are bound to ?1, ?2 and so on in the order given, so the SQL's placeholders must
  // match them. Rows after the first are never read.
  KOVRA_TRY(auto stmt, store::detail::bound(db, sql, args...));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

}  // namespace

// A project has at most one draft, because the ON CONFLICT(project_id) in record_draft requires
// that column to be unique, so the first row is the whole answer.
Result<std::optional<std::string>> studio_of_project(sqlite::Database& db, std::string_view project_id) {
  return first_text(db, "SELECT studio_id FROM studio_drafts WHERE project_id=?1", project_id);
}

Result<std::optional<std::string>> project_of_draft(sqlite::Database& db, std::string_view studio_id) {
  return first_text(db, "SELECT project_id FROM studio_drafts WHERE studio_id=?1", studio_id);
}

Result<std::optional<DraftRow>> draft_for_root(sqlite::Database& db, std::string_view root) {
  // The inner join means a draft is found only if its project still has a row in projects. The
  // root is compared as the caller spells it; nothing here normalizes the path, so another
  // spelling of the same folder may find nothing.
  KOVRA_TRY(auto stmt, store::detail::bound(db,
                                            "SELECT d.project_id, d.studio_id FROM studio_drafts d JOIN projects p ON "
                                            "p.id = d.project_id WHERE p.root = ?1",
                                            root));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<DraftRow>();
  return std::optional<DraftRow>(DraftRow{std::string(stmt.column_text(0)), std::string(stmt.column_text(1))});
}

Result<std::vector<DraftRow>> list_rows(sqlite::Database& db) {
  // Rows with the same created_at are ordered by project_id, which keeps the list stable between
  // calls.
  KOVRA_TRY(auto stmt, store::detail::bound(
                           db, "SELECT project_id,studio_id FROM studio_drafts ORDER BY created_at DESC, project_id"));
  std::vector<DraftRow> out;
  while (true) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    out.push_back(DraftRow{std::string(stmt.column_text(0)), std::string(stmt.column_text(1))});
  }
  return out;
}

// The first draft of a project stays: if p1 is recorded with s1 and then with s2, the second call
// succeeds but studio_of_project still returns s1. A caller that needs to know which draft is
// stored must read it back. Conflicts on anything other than project_id are still errors.
Result<void> record_draft(sqlite::Database& db, std::string_view project_id, std::string_view studio_id,
                          std::string_view created_at) {
  return store::detail::exec(db,
                             "INSERT INTO studio_drafts(project_id,studio_id,created_at) VALUES(?1,?2,?3) ON "
                             "CONFLICT(project_id) DO NOTHING",
                             project_id, studio_id, created_at);
}

}  // namespace kovra::runtime::store::studio_drafts
