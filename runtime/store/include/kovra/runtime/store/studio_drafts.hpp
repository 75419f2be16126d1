#pragma once
// The Studio drafts recorded in projects (`studio_drafts`, one row per project): the lookups the
// install side needs. Run inside a store job.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::studio_drafts {

// The project holding the draft of `studio_id`, or none.
Result<std::optional<std::string>> project_of_draft(sqlite::Database& db, std::string_view studio_id);

}  // namespace kovra::runtime::store::studio_drafts
