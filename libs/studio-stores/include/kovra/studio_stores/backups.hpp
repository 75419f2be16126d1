#pragma once
// Backups of a Studio's SQLite stores. There is no table of backups: the file names are the index,
// <backups>/<store key>/<stamp>-<kind>-<6 hex>.sqlite, written under `.partial` first so that a
// backup cut short is never listed. A backup that fails removes its partial file; one cut short
// by a crash leaves it for the start-up to remove. The newest 10 of each store and kind are kept.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/studio_contract/stores.hpp"

namespace kovra::studio_stores {

enum class BackupKind : std::uint8_t { before_migration, daily, manual, before_restore };

std::string_view backup_kind_text(BackupKind kind);

inline constexpr std::size_t kBackupsKept = 10;
inline constexpr std::string_view kBackupNotFound = "studio_backup_not_found";

struct StoreBackup {
  std::string store;
  std::string id;  // the file name, e.g. 20250314T101530.123Z-manual-3fa9c1.sqlite
  std::string kind;
  std::string created_at;  // RFC 3339, +00:00, no fraction or 3 digits
  std::filesystem::path path;
  std::uint64_t size = 0;

  // {store, id, reason, created_at, size}; the path stays inside the runtime.
  json::Value to_json() const;
};

// What a backup's file name says, when it is one of ours.
struct BackupName {
  std::string kind;
  std::string created_at;
};
std::optional<BackupName> parse_backup_name(std::string_view file_name);

// A backup's file while it is being written: the backup's name with `.partial` in place of
// `.sqlite`, or that file's rollback journal (`.partial-journal`).
bool is_partial_backup_name(std::string_view file_name);

// The stamp of a backup made at `time`: "%Y%m%dT%H%M%S" then milliseconds and "Z", 20 characters.
std::string backup_stamp(std::chrono::system_clock::time_point time);

// A new backup of the store file, or none when there is no store file.
Result<std::optional<StoreBackup>> create_backup(const std::filesystem::path& store_file,
                                                 const std::filesystem::path& backups_folder,
                                                 std::string_view store_key, BackupKind kind);

// Removes every file of an unfinished backup (by its name's form alone) from each store subfolder
// of the install's backups folder; what cannot be removed stays for the next time.
void remove_partial_backups(const std::filesystem::path& backups_folder);

// Every backup of the install, newest first (by id, descending); a missing folder lists none.
Result<std::vector<StoreBackup>> list_backups(const std::filesystem::path& backups_folder);

// The listed backup named `id`, or `studio_backup_not_found`.
Result<StoreBackup> find_backup(const std::filesystem::path& backups_folder, std::string_view id);

// A daily backup of each SQLite store whose newest backup is a day old or more.
Result<void> daily_backups(std::span<const studio_contract::StudioStore> stores,
                           const std::filesystem::path& data_folder,
                           const std::filesystem::path& backups_folder,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Where a store that could not be put back is reported (its key and the failure's text); the
// runtime logs it.
using UndoFailure = std::function<void(std::string_view store, std::string_view error)>;

// Copies each backup back over its store in the data folder; never fails, each store that could
// not be put back goes to `on_failure`.
void copy_stores(const std::filesystem::path& data_folder, std::span<const StoreBackup> backups,
                 const UndoFailure& on_failure);

// SQLite's online backup of "main" to "main": 256 pages a step, 5 ms apart, until done.
Result<void> online_copy(sqlite::Database& from, sqlite::Database& to);

}  // namespace kovra::studio_stores
