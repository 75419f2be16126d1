#pragma once
// The Studio drafts recorded in projects (`studio_drafts`, one row per project). Rows are only
// inserted: a row outlives the archiving of its project and any later edit of the manifest's `id`.
// Every function runs inside a store job, on the connection the job holds.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::studio_drafts {

// One row: the project holding the draft and the Studio id given to it at creation.
struct DraftRow {
  std::string project_id;
  std::string studio_id;
};

// The Studio id recorded for the project's draft, or none.
Result<std::optional<std::string>> studio_of_project(sqlite::Database& db, std::string_view project_id);

// The project holding the draft of `studio_id`, or none.
Result<std::optional<std::string>> project_of_draft(sqlite::Database& db, std::string_view studio_id);

// The draft whose project's stored `root` is exactly `root` (no normalisation: a trailing slash
// finds nothing), or none.
Result<std::optional<DraftRow>> draft_for_root(sqlite::Database& db, std::string_view root);

// Every row, newest `created_at` first, equal times by project id.
Result<std::vector<DraftRow>> list_rows(sqlite::Database& db);

// Records the draft of a project created at `created_at`; a project that has a row keeps it.
// Another project holding the same Studio id is the database's unique-constraint failure.
Result<void> record_draft(sqlite::Database& db, std::string_view project_id, std::string_view studio_id,
                          std::string_view created_at);

}  // namespace kovra::runtime::store::studio_drafts
