#pragma once
// The migrations a package brings for a store, the records of those already applied to a store
// file, and the store's level: the highest applied version, 0 when none.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/studio_contract/manifest.hpp"
#include "kovra/studio_contract/migrations.hpp"
#include "kovra/studio_contract/reserved_names.hpp"

namespace kovra::studio_stores {

// Whether `table` is one of ours by its name: case-sensitive, the whole prefix present.
bool is_reserved_table(std::string_view table);

// One batch, two statements; creates what is missing.
inline constexpr std::string_view kInternalTablesSql =
    "CREATE TABLE IF NOT EXISTS kovra_studio_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS kovra_studio_migrations(version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
    "sha256 TEXT NOT NULL, applied_at TEXT NOT NULL);";

struct Migration {
  std::string name;    // the file name, the last component of its package path
  std::string sha256;  // as the package's integrity record lists it
  std::string sql;
  std::uint32_t version = 0;
};

// Reads each listed migration's text from the package folder, with its digest from `digests` (the
// integrity record's files). A file the record does not list reads as damaged.
Result<std::vector<Migration>> load_migration_files(const std::filesystem::path& package_folder,
                                                    const std::map<std::string, std::string>& digests,
                                                    std::span<const studio_contract::Migration> listed);

// The store's migrations of a package: none without a migrations folder, else the listed files
// of that folder read from the package.
Result<std::vector<Migration>> store_migrations(const studio_contract::StudioStore& store,
                                                const std::filesystem::path& package_folder,
                                                const std::map<std::string, std::string>& digests);

// Holds the store's recorded migrations to the package's: a recorded version the package lacks, or
// a recorded digest that differs, is refused with its sentence. Gives the level.
Result<std::uint32_t> check_applied(sqlite::Database& db, std::string_view store_key,
                                    std::span<const Migration> migrations);

// The level of the store file at `path`; none when there is no file.
Result<std::optional<std::uint32_t>> store_level(const std::filesystem::path& path);

using StoreLevels = std::map<std::string, std::optional<std::uint32_t>>;

// The levels of an install's SQLite stores (manifest order, each failure coded
// "studio_store_level"), then of the further keys that its kept releases name (`release_keys`,
// each release's keys in ascending order).
Result<StoreLevels> store_levels(const std::filesystem::path& data_folder,
                                 const studio_contract::StudioManifest& manifest,
                                 std::span<const std::vector<std::string>> release_keys);

inline constexpr std::string_view kStoreLevelCode = "studio_store_level";

}  // namespace kovra::studio_stores
