// SQLite's online backup, and putting backups back over their stores.

#include <chrono>
#include <thread>

#include <sqlite3.h>

#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_stores/backups.hpp"
#include "kovra/studio_stores/store_files.hpp"

namespace kovra::studio_stores {
namespace fs = std::filesystem;
namespace {

// Copies one open SQLite database into another in small steps, and uses that to put backups back.
// copy_stores takes each backup in turn through copy_back, which opens both files and hands them
// to online_copy.
constexpr int kPagesPerStep = 256;
constexpr auto kStepPause = std::chrono::milliseconds(5);

Result<void> copy_back(const fs::path& data_folder, const StoreBackup& backup) {
  KOVRA_TRY(auto from, open_store(backup.path, StoreOpen::read_only, kBackupBusyMs));
  const fs::path target = store_path(data_folder, backup.store);
  KOVRA_TRY(auto to, open_store(target, StoreOpen::read_write_create));
  return online_copy(from, to);
}

}  // namespace

Result<void> online_copy(sqlite::Database& from, sqlite::Database& to) {
  sqlite3_backup* copy = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
  if (copy == nullptr) return to.error(sqlite3_errcode(to.handle()));
  int rc = SQLITE_OK;
  while (true) {
    rc = sqlite3_backup_step(copy, kPagesPerStep);
    // SQLITE_OK means pages remain; SQLITE_DONE ends the copy, and so does a busy or locked
    // database, which is not retried here.
    if (rc != SQLITE_OK) break;
    std::this_thread::sleep_for(kStepPause);
  }
  // Finish runs however the loop ended, because it releases the backup handle and rolls back an
  // unfinished copy.
  const int finished = sqlite3_backup_finish(copy);
  if (rc != SQLITE_DONE) return to.error(rc);
  if (finished != SQLITE_OK) return to.error(finished);
  return {};
}

void copy_stores(const fs::path& data_folder, std::span<const StoreBackup> backups, const UndoFailure& on_failure) {
  for (const auto& backup : backups) {
    auto copied = copy_back(data_folder, backup);
    // A failed store is reported and the loop goes on, so the others are still put back.
    if (!copied && on_failure) on_failure(backup.store, studio_package::error_text(copied.error()));
  }
}

}  // namespace kovra::studio_stores
