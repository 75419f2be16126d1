// Restoring a store from one of its backups.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kovra/base/fd.hpp"
#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_stores/migration_job.hpp"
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
    return Error::coded("io", fd::error_text(target.parent_path().string(), errno));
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
Result<sqlite::Database> open_checked(const StoreBackup& backup, std::span<const MigrationFile> migrations) {
  KOVRA_TRY(auto db, open_store(backup.path, StoreOpen::read_only));
  KOVRA_TRY_VOID(check_applied(db, backup.store, migrations));
  return db;
}

// The chosen backup copied into a fresh file and brought up to the package's migrations there (the
// job's body run by `run`); the store itself is not touched.
Result<void> migrated_copy(sqlite::Database& from, const fs::path& copy, const MigrationJob& job, const NowText& now,
                           const MigrationRunner& run) {
  remove_store_file(copy);
  KOVRA_TRY_VOID(copy_over(from, copy));
  StorePreparation dropped;
  return migrate_stores(job, dropped, now, run);
}

Result<void> sync_path(const fs::path& path, int flags) {
  Fd file(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return Error::coded("io", fd::error_text(path.string(), errno));
  return studio_package::sync_file(file.get());
}

// The commit of a restore: the finished copy renamed over the store in one step. The store's own
// journal files go first (settled, so they hold nothing the store still needs): left beside the new
// file, SQLite would play the old file's journal into it.
Result<void> put_in_place(const fs::path& copy, const fs::path& target) {
  KOVRA_TRY_VOID(sync_path(copy, O_RDONLY));
  KOVRA_TRY_VOID(settle_journal(target));
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const fs::path journal(target.string() + suffix);
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) {
      return Error::coded("io", fd::error_text(journal.string(), errno));
    }
  }
  if (::rename(copy.c_str(), target.c_str()) != 0) return Error::coded("io", fd::error_text(target.string(), errno));
  // The rename is the commit; a folder that cannot be flushed leaves it to the kernel's own time.
  (void)sync_path(target.parent_path(), O_RDONLY | O_DIRECTORY);
  remove_store_file(copy);
  return {};
}

}  // namespace

fs::path restore_copy_path(const fs::path& data_folder, std::string_view key) {
  return data_folder / "stores" / (".restore-" + std::string(key) + ".sqlite");
}

void remove_restore_copy(const fs::path& data_folder, std::string_view key) {
  remove_store_file(restore_copy_path(data_folder, key));
}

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
                                   std::string_view backup_id, const NowText& now, const MigrationRunner& run,
                                   MigrationTime time) {
  KOVRA_TRY(auto backup, find_backup(backups_folder, backup_id));
  const auto* store = sqlite_store(manifest, backup.store);
  if (store == nullptr) return Error::coded(kBackupNotFound);
  KOVRA_TRY(auto migrations, listed_migrations(*store, integrity.files));
  KOVRA_TRY(auto from, open_checked(backup, migrations));
  KOVRA_TRY(auto target, restore_target(data_folder, backup));
  KOVRA_TRY_VOID(create_backup(target, backups_folder, backup.store, BackupKind::before_restore));
  // Until the rename the store is what it was; a failure, or a crash, leaves only the copy, which
  // goes here or at the next start.
  const fs::path copy = restore_copy_path(data_folder, backup.store);
  const MigrationJob job{std::string(install_id), package_folder, data_folder, backups_folder,
                         {StoreJob{backup.store, copy, std::move(migrations)}}, time};
  auto placed = migrated_copy(from, copy, job, now, run);
  if (placed) placed = put_in_place(copy, target);
  if (!placed) {
    remove_store_file(copy);
    return std::move(placed).error();
  }
  return backup;
}

}  // namespace kovra::studio_stores
