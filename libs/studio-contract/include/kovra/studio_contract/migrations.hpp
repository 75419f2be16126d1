#pragma once
// The numbered `.sql` migrations of a SQLite store: named NNNN_name.sql, directly in the store's
// migrations folder, numbered from 1 without gap or repeat, applied in that order.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra::studio_contract {

struct Migration {
  std::uint32_t version = 0;
  std::string path;  // full package path
  bool operator==(const Migration&) const = default;
};

// The migrations under `folder` among the package's files, in the order they apply. Fails
// (code "studio_migration_invalid") at the first badly named file, or at a gap or repeat.
Result<std::vector<Migration>> read_migrations(const std::set<std::string>& files, std::string_view folder);
// The same over an integrity record's `files` (its keys are the package's files).
Result<std::vector<Migration>> read_migrations(const std::map<std::string, std::string>& files,
                                               std::string_view folder);

inline constexpr std::string_view kMigrationInvalidCode = "studio_migration_invalid";

}  // namespace kovra::studio_contract
