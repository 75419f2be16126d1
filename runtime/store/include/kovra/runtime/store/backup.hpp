#pragma once
// The verified copy of the state database taken before its schema is upgraded, and the pruning of
// earlier copies. A copy is written under a pending name, checked, flushed and only then renamed;
// nothing in the runtime reads or restores it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kovra/base/crypto.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

inline constexpr std::string_view kBackupPrefix = "state.before-v";
inline constexpr std::string_view kBackupSuffix = ".sqlite";
inline constexpr std::string_view kPendingSuffix = ".sqlite.pending";
inline constexpr std::string_view kBackupInvalid = "Bản sao lưu trước nâng cấp không hợp lệ.";

// What the open hands to the verification: references, nothing copied (the key least of all).
struct BackupRecord {
  const std::filesystem::path& pending;
  const crypto::SecretBuffer& key;
  sqlite::Database& live;
  const std::filesystem::path& backup;
  const std::filesystem::path& database;
};

using PhaseReporter = std::function<void(std::string_view phase)>;

// Copies the live database into the (existing, empty) pending file under the same key, reports
// "verifying_backup", checks the copy, leaves it in rollback-journal mode, flushes it and renames
// it to the backup name durably. The caller removes the pending file when this fails.
Result<void> verify_backup(const BackupRecord& record, const PhaseReporter& report_phase);

// The database path with its file name replaced by `file_name`.
std::filesystem::path backup_path(const std::filesystem::path& database, std::string file_name);

// Removes leftover pending copies and every earlier backup but the most recently modified one,
// never `just_written`. Whatever cannot be done is left on disk.
void prune_backups(const std::filesystem::path& database, const std::filesystem::path& just_written) noexcept;

// Space an upgrade needs: three times the database's size plus 64 MiB.
Result<std::uint64_t> migration_space_required(std::uint64_t database_size);
// Fails when the file system of the database has less free space than an upgrade needs.
Result<void> migration_space(const std::filesystem::path& database);

}  // namespace kovra::runtime::store
