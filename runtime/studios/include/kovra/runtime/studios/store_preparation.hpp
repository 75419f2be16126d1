#pragma once
// The runtime's use of the stores library: the clock its records are stamped with, the time its
// migrations have, and the log that receives a store it could not put back. Blocking calls, for
// the blocking pool.

#include <chrono>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/studio_contract/manifest.hpp"
#include "kovra/studio_stores/backups.hpp"
#include "kovra/runtime/studios/store_sql.hpp"
#include "kovra/studio_stores/migrate.hpp"
#include "kovra/studio_stores/migration_job.hpp"

namespace kovra::runtime::studios {

// The error record "studio_store_undo_failed" for a store that could not be put back.
void log_store_undo_failure(std::string_view store, std::string_view error);

// The runtime's RFC 3339 "now".
std::string store_time_now();

// How long the pending migrations of one operation may run, all its stores together (the
// library's limit; a test build may shorten it with "studio_migration_ms" in
// KOVRA_RUN_TEST_LIMITS).
std::chrono::milliseconds migration_time_limit();

// The time of one operation's migrations: migration_time_limit(), and in a test build the count of
// progress checks "studio_migration_steps" in KOVRA_RUN_TEST_LIMITS may give, which runs out beside
// the time (so a test of stores that share the bound does not hang on the machine's speed).
studio_stores::MigrationTime migration_time();

// Prepares every store of the manifest in the data folder (folders made, SQLite stores migrated in
// one job on `road`, within `time`); a failed migration puts back the stores migrated before it.
Result<studio_stores::StorePreparation> prepare_stores(
    const studio_contract::StudioManifest& manifest, std::string_view install_id,
    const std::filesystem::path& package_folder, const std::map<std::string, std::string>& digests,
    const std::filesystem::path& data_folder, const std::filesystem::path& backups_folder, StoreSqlRoad road,
    studio_stores::MigrationTime time = migration_time());

// Puts the backups back over their stores, logging each that could not be.
void put_back_stores(const std::filesystem::path& data_folder, std::span<const studio_stores::StoreBackup> backups);

}  // namespace kovra::runtime::studios
