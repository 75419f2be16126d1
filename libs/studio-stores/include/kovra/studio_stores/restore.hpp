#pragma once
// Putting one backup back over its store: as it was taken, or followed by the installed package's
// migrations. Each restore takes a before-restore backup of the store first.

#include <filesystem>
#include <optional>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/studio_contract/integrity.hpp"
#include "kovra/studio_contract/manifest.hpp"
#include "kovra/studio_stores/backups.hpp"
#include "kovra/studio_stores/migrate.hpp"

namespace kovra::studio_stores {

inline constexpr std::string_view kStorePathCode = "studio_store_path";

// Gives the before-restore backup taken (none when the store file did not exist).
Result<std::optional<StoreBackup>> restore_as_taken(const std::filesystem::path& data_folder,
                                                    const std::filesystem::path& backups_folder,
                                                    std::string_view backup_id);

// Gives the restored backup. A backup from a newer data version, or whose migrations the package
// has edited, is refused before anything changes; migrations that fail afterwards put the store
// back as it was (or remove it again when it did not exist).
Result<StoreBackup> restore_backup(const studio_contract::StudioManifest& manifest, std::string_view install_id,
                                   const std::filesystem::path& package_folder,
                                   const studio_contract::StudioIntegrity& integrity,
                                   const std::filesystem::path& data_folder,
                                   const std::filesystem::path& backups_folder, std::string_view backup_id,
                                   const NowText& now, const UndoFailure& on_failure);

}  // namespace kovra::studio_stores
