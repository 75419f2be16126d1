// Restoring a store from one of its backups.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_stores/restore.hpp"
#include "kovra/studio_stores/store_files.hpp"

namespace kovra::studio_stores {
namespace fs = std::filesystem;
namespace {

// The store file a backup belongs to, its folder made and private.
Result<fs::path> restore_target(const fs::path& data_folder, const StoreBackup& backup) {
  const fs::path target = store_path(data_folder, backup.store);
  if (!target.has_parent_path()) return Error::coded(kStorePathCode);
  KOVRA_TRY_VOID(studio_package::make_folders(target.parent_path(), 0777));
  if (::chmod(target.parent_path().c_str(), 0700) != 0) {
    return Error("io", target.parent_path().string() + ": " + std::strerror(errno));
  }
  return target;
}

Result<void> copy_over(sqlite::Database& from, const fs::path& target) {
  KOVRA_TRY(auto to, open_store(target, StoreOpen::read_write_create));
  KOVRA_TRY_VOID(online_copy(from, to));
  return to.close();
}

const studio_contract::StudioStore* sqlite_store(const studio_contract::StudioManifest& manifest,
                                                 std::string_view key) {
  for (const auto& store : manifest.stores) {
    if (store.key == key && store.kind == studio_contract::StudioStoreKind::sqlite) return &store;
  }
  return nullptr;
}

// The chosen backup, opened and checked against the package. The connection stays open through
// the restore: the before-restore backup's pruning may remove the oldest file of that kind, which
// can be the one being restored.
Result<sqlite::Database> open_checked(const StoreBackup& backup, std::span<const Migration> migrations) {
  KOVRA_TRY(auto db, open_store(backup.path, StoreOpen::read_only));
  KOVRA_TRY_VOID(check_applied(db, backup.store, migrations));
  return db;
}

}  // namespace

Result<std::optional<StoreBackup>> restore_as_taken(const fs::path& data_folder, const fs::path& backups_folder,
                                                    std::string_view backup_id) {
  KOVRA_TRY(auto backup, find_backup(backups_folder, backup_id));
  KOVRA_TRY(auto readable, open_store(backup.path, StoreOpen::read_only));
  KOVRA_TRY(auto target, restore_target(data_folder, backup));
  // `readable` stays open across the before-restore backup, whose pruning may remove this file.
  KOVRA_TRY(auto before, create_backup(target, backups_folder, backup.store, BackupKind::before_restore));
  KOVRA_TRY_VOID(copy_over(readable, target));
  return before;
}

Result<StoreBackup> restore_backup(const studio_contract::StudioManifest& manifest, std::string_view install_id,
                                   const fs::path& package_folder, const studio_contract::StudioIntegrity& integrity,
                                   const fs::path& data_folder, const fs::path& backups_folder,
                                   std::string_view backup_id, const NowText& now, const UndoFailure& on_failure) {
  KOVRA_TRY(auto backup, find_backup(backups_folder, backup_id));
  const auto* store = sqlite_store(manifest, backup.store);
  if (store == nullptr) return Error::coded(kBackupNotFound);
  KOVRA_TRY(auto migrations, store_migrations(*store, package_folder, integrity.files));
  KOVRA_TRY(auto from, open_checked(backup, migrations));
  KOVRA_TRY(auto target, restore_target(data_folder, backup));
  KOVRA_TRY(auto before, create_backup(target, backups_folder, backup.store, BackupKind::before_restore));
  // With no before-restore backup the store did not exist: a failure from here on removes what the
  // restore wrote, so nothing is left at the backup's old level.
  auto undo = [&] {
    if (before) {
      copy_stores(data_folder, std::span(&*before, 1), on_failure);
    } else {
      remove_store_file(target);
    }
  };
  auto copied = copy_over(from, target);
  if (!copied) {
    if (!before) remove_store_file(target);
    return std::move(copied).error();
  }
  StorePreparation dropped;
  auto migrated = apply_migrations(target, backups_folder, install_id, backup.store, migrations, dropped, now);
  if (!migrated) {
    undo();
    return std::move(migrated).error();
  }
  return backup;
}

}  // namespace kovra::studio_stores
