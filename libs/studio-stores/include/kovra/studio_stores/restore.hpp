#pragma once
// Putting one backup back over its store: as it was taken, or followed by the installed package's
// migrations. Each restore takes a before-restore backup of the store first.
//
// A restore with migrations is whole or not at all: the backup is copied into a file beside the
// store, migrated there, flushed, and renamed over the store, the rename being its one commit, so
// a crash never leaves the store at the backup's older level. The exact restore serves a version
// restore, whose commit is a registry row outside the store: its caller records that the stores
// are about to change before it calls, and undoes them after a crash from that record.

#include <filesystem>
#include <optional>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/studio_contract/integrity.hpp"
#include "kovra/studio_contract/manifest.hpp"
#include "kovra/studio_stores/backups.hpp"
#include "kovra/studio_stores/migrate.hpp"
#include "kovra/studio_stores/migration_job.hpp"

namespace kovra::studio_stores {

inline constexpr std::string_view kStorePathCode = "studio_store_path";

// Gives the before-restore backup taken (none when the store file did not exist).
Result<std::optional<StoreBackup>> restore_as_taken(const std::filesystem::path& data_folder,
                                                    const std::filesystem::path& backups_folder,
                                                    std::string_view backup_id);

// Gives the restored backup. A backup from a newer data version, or whose migrations the package
// has edited, is refused before anything changes; a failure after that leaves the store as it was
// (and no store when there was none). The copy's migrations are one job for `run`.
Result<StoreBackup> restore_backup(const studio_contract::StudioManifest& manifest, std::string_view install_id,
                                   const std::filesystem::path& package_folder,
                                   const studio_contract::StudioIntegrity& integrity,
                                   const std::filesystem::path& data_folder,
                                   const std::filesystem::path& backups_folder, std::string_view backup_id,
                                   const NowText& now, const MigrationRunner& run, MigrationTime time = {});

// The file a restore builds before it renames it over the store: `.restore-<key>.sqlite` in the
// stores folder, a name no store key can take.
std::filesystem::path restore_copy_path(const std::filesystem::path& data_folder, std::string_view key);

// Removes the copy a restore cut short left, with its journal files.
void remove_restore_copy(const std::filesystem::path& data_folder, std::string_view key);

}  // namespace kovra::studio_stores
