#pragma once
// The migration check of a Studio under validation, three runs inside the check's temporary
// folder: the package's migrations on empty stores (`data`, the stores the core is then tried on),
// the same again over that result (nothing may be left to migrate), and on a copy of the stores of
// the installed Studio of the same id (`existing`). The installed stores are only ever read. The
// three runs are one operation, within one bound of migration time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra/runtime/drafts/validation_report.hpp"
#include "kovra/runtime/studios/store_sql_road.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::runtime::drafts {

struct MigrationCheckInputs {
  const studio_contract::StudioManifest& manifest;
  const std::filesystem::path& package_folder;       // the unpacked package
  const std::map<std::string, std::string>& files;   // the integrity record's path -> SHA-256
  const std::filesystem::path& temporary_folder;     // the check's own
  const std::optional<std::filesystem::path>& existing_data;  // the installed Studio's data folder
  studios::StoreSqlRoad road = studios::StoreSqlRoad::sandboxed_child;  // where the migrations run
};

// Writes its findings into the "data" stage, which it always leaves in the report, and gives the
// `data` folder of the temporary folder, or none when the stores could not be prepared from empty.
// A copy of the installed stores that fails is a warning only, so such a Studio can still pass.
std::optional<std::filesystem::path> check_migrations(ValidationReport& report, const MigrationCheckInputs& inputs);

// `[("main", 1), ("x", 2)]`: each store key quoted, `"` and `\` inside it escaped with `\`.
std::string migrated_list_text(const std::vector<std::pair<std::string, std::uint32_t>>& migrated);

}  // namespace kovra::runtime::drafts
