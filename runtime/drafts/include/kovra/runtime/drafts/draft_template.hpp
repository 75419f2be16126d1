#pragma once
// The starter of a new Studio draft: the Studio id a project's draft gets, and the six template
// files and the starter `studio.json` written into the project folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::drafts {

inline constexpr std::string_view kDraftIdPrefix = "local.studio-";

// "local.studio-" and the first 12 hexadecimal digits of the project id, lower-cased; every other
// character is skipped, and an id with fewer digits gives all it has. The id follows from the
// project alone, so creating a project's draft again gives the same id.
std::string draft_id(std::string_view project_id);

// `text` with "&", "<", ">" and the double quotation mark escaped, in that order; apostrophes stay.
std::string escape_html(std::string_view text);

// The starter manifest of a draft: contract 1, the id, the name under `locale` ("vi" or "en"),
// version 1.0.0, one panel-or-window surface, the worker core built from core/index.ts and the one
// SQLite store `main`.
json::Value starter_manifest(std::string_view studio_id, std::string_view name, std::string_view locale);

// Writes the template into `folder`: nothing at all when any entry named studio.json is there
// already (its presence marks a template written whole, as studio.json goes last). Files written
// before a failure stay.
Result<void> write_template(const std::filesystem::path& folder, std::string_view studio_id, std::string_view name,
                            std::string_view locale);

}  // namespace kovra::runtime::drafts
