/*
 * Copies a live SQLite database to a pending file, checks the copy, and only then renames it to
 * its final backup name, so a copy that fails on the way never takes that name. Paths for the
 * copies are built next to the database, which is also the directory that gets synced after the
 * rename and scanned when older copies are pruned. Pruning deletes pending files too, so it must
 * not run while a backup is being written in that directory. A separate check compares the free
 * disk space with what a migration of the database needs.
 */
#include "kovra/runtime/store/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/statvfs.h>

#include "kovra/base/unicode.hpp"
#include "store/core/store_internal.hpp"

namespace kovra::runtime::store {

namespace fs = std::filesystem;

namespace {

// At a page size of 4096 bytes one step copies 4 MiB. SQLite holds its read lock on the live
// database only during a step, so writers get their turn in between.
constexpr int kBackupPagesPerStep = 1024;
constexpr int kBusyWaitMs = 5000;
constexpr std::uint64_t kMigrationHeadroom = 67'108'864;

Result<void> copy_live_database(sqlite::Database& live, sqlite::Database& pending) {
  sqlite3_backup* backup = sqlite3_backup_init(pending.handle(), "main", live.handle(), "main");
  if (backup == nullptr) return pending.error(sqlite3_extended_errcode(pending.handle()));
  int rc = SQLITE_OK;
  // A live database that stays busy or locked ends the copy after the store's busy time-out.
  for (int waited_ms = 0; waited_ms < kBusyWaitMs; ++waited_ms) {
    rc = sqlite3_backup_step(backup, kBackupPagesPerStep);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    // Progress resets the count, so the limit covers only busy or locked tries in a row, not the
    // length of the whole copy. When the limit ends the loop, rc still holds the busy or locked
    // code and is reported as the failure.
    if (rc == SQLITE_OK) waited_ms = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    // A failed step is reported with the message of the connection it failed on: SQLite records a
    // backup's failure on the copy's connection whichever side it came from, so the live
    // connection's own message comes first when it describes the same failure.
    const int live_code = sqlite3_extended_errcode(live.handle());
    // The low byte is SQLite's primary result code, so an extended code such as 266, a read error,
    // matches the plain I/O error 10.
    if (live_code != SQLITE_OK && (live_code & 0xff) == (rc & 0xff)) return live.error(rc);
    return pending.error(rc);
  }
  if (finished != SQLITE_OK) return pending.error(finished);
  return ok();
}

Result<void> fsync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  const int rc = ::fsync(fd);
  // Saved at once because close may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return os_error(saved);
  return ok();
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

Result<void> verify_backup(const BackupRecord& record, const PhaseReporter& report_phase) {
  KOVRA_TRY(sqlite::Database pending, sqlite::Database::open(record.pending.string(), sqlite::Database::kDefaultFlags));
  KOVRA_TRY_VOID(pending.key(record.key));
  KOVRA_TRY_VOID(copy_live_database(record.live, pending));
  if (report_phase) report_phase(kPhaseVerifyingBackup);
  {
    // The block ends the statement before the journal mode changes and the connection closes,
    // since an open statement can block both. A sound database answers with the single row ok, so
    // the first row decides.
    KOVRA_TRY(auto check, pending.prepare("PRAGMA integrity_check"));
    KOVRA_TRY(const bool row, check.step());
    if (!row || check.column_text(0) != "ok") return Error::coded(kBackupInvalidCode, kBackupInvalid);
  }
  // The copied header page carries the live database's journal mode. DELETE mode keeps the whole
  // backup in one file, which the rename below needs, as it moves no log file along.
  KOVRA_TRY_VOID(pending.exec("PRAGMA journal_mode = 'DELETE'"));
  KOVRA_TRY_VOID(pending.close());
  KOVRA_TRY_VOID(fsync_path(record.pending, O_WRONLY));
  std::error_code ec;
  fs::rename(record.pending, record.backup, ec);
  if (ec) return os_error(ec.value());
  fs::path directory = record.database.parent_path();
  if (directory.empty()) directory = ".";
  // The new name is an entry in the directory, so the directory has to be synced for the rename to
  // survive a power loss. An error here comes after the backup already has its final name.
  return fsync_path(directory, O_RDONLY | O_DIRECTORY);
}

fs::path backup_path(const fs::path& database, std::string file_name) {
  fs::path path = database;
  path.replace_filename(std::move(file_name));
  return path;
}

// Keeps the backup just written and the newest of the earlier ones. That path is compared as
// written, not resolved, so it should come from backup_path with the same database path.
void prune_backups(const fs::path& database, const fs::path& just_written) noexcept {
  try {
    const fs::path directory = database.parent_path();
    if (directory.empty()) return;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) return;
    std::vector<std::pair<fs::file_time_type, fs::path>> earlier;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      const std::string name = path.filename().string();
      if (!unicode::is_valid_utf8(name) || !name.starts_with(kBackupPrefix)) continue;
      if (ends_with(name, kPendingSuffix)) {
        std::error_code ignored;
        fs::remove(path, ignored);
      } else if (ends_with(name, kBackupSuffix) && path != just_written) {
        std::error_code time_error;
        fs::file_time_type modified = fs::last_write_time(path, time_error);
        // A file whose time can't be read counts as written in 1970, so it sorts behind the dated
        // ones and is among the first to go.
        if (time_error) modified = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{});
        earlier.emplace_back(modified, path);
      }
    }
    std::stable_sort(earlier.begin(), earlier.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 1; i < earlier.size(); ++i) {
      std::error_code ignored;
      fs::remove(earlier[i].second, ignored);
    }
  } catch (...) {
    // Pruning never fails the caller.
  }
}

Result<std::uint64_t> migration_space_required(std::uint64_t database_size) {
  // Dividing the limit instead of multiplying the size keeps the test itself from overflowing. A
  // database of 1,000,000,000 bytes needs 3,067,108,864.
  if (database_size > (std::numeric_limits<std::uint64_t>::max() - kMigrationHeadroom) / 3) {
    return Error::coded("history_migration_size_overflow");
  }
  return database_size * 3 + kMigrationHeadroom;
}

Result<void> migration_space(const fs::path& database) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(database, ec);
  if (ec) return os_error(ec.value());
  KOVRA_TRY(const std::uint64_t required, migration_space_required(size));
  fs::path directory = database.parent_path();
  if (directory.empty()) directory = ".";
  struct statvfs info {};
  if (::statvfs(directory.c_str(), &info) != 0) return os_error(errno);
  const std::uint64_t blocks = info.f_bavail;
  const std::uint64_t block_size = info.f_frsize;
  // A product too large for 64 bits is capped at the maximum instead of wrapping round to a small
  // number. With 1,000,000 free blocks of 4096 bytes, 4,096,000,000 bytes are available, enough
  // for a database of 1,000,000,000.
  const std::uint64_t available = block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : blocks * block_size;
  if (available < required) {
    return Error::coded("history_migration_insufficient_space", "history_migration_insufficient_space: required=" +
                                                                std::to_string(required) +
                                                                " available=" + std::to_string(available));
  }
  return ok();
}

}  // namespace kovra::runtime::store
