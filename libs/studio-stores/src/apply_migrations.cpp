// Bringing one store up to its package's migrations, and preparing all stores of an install.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <sqlite3.h>

#include "kovra/base/fd.hpp"
#include "kovra/base/sqlite_bind.hpp"
#include "kovra/studio_contract/reserved_names.hpp"
#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_stores/migrate.hpp"
#include "kovra/studio_stores/store_files.hpp"
#include "kovra/studio_stores/store_query.hpp"

namespace kovra::studio_stores {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMetaRowsSql =
    "INSERT OR IGNORE INTO kovra_studio_meta(key,value) VALUES('install_id',?1),('store',?2),('created_at',?3),"
    "('revision','0')";
constexpr std::string_view kRecordSql =
    "INSERT INTO kovra_studio_migrations(version,name,sha256,applied_at) VALUES(?1,?2,?3,?4)";

Result<void> write_meta_rows(sqlite::Database& db, std::string_view install_id, std::string_view store_key,
                             const NowText& now) {
  KOVRA_TRY(auto stmt, db.prepare(kMetaRowsSql));
  KOVRA_TRY_VOID(stmt.bind_text(1, install_id));
  KOVRA_TRY_VOID(stmt.bind_text(2, store_key));
  KOVRA_TRY_VOID(stmt.bind_text(3, now()));
  return stmt.run();
}

Result<void> record_migration(sqlite::Database& db, const Migration& migration, const NowText& now) {
  KOVRA_TRY(auto stmt, db.prepare(kRecordSql));
  KOVRA_TRY_VOID(stmt.bind_int64(1, migration.version));
  KOVRA_TRY_VOID(stmt.bind_text(2, migration.name));
  KOVRA_TRY_VOID(stmt.bind_text(3, migration.sha256));
  KOVRA_TRY_VOID(stmt.bind_text(4, now()));
  return stmt.run();
}

// A batch that left an object under a reserved name (a table renamed to one: the authorizer never
// sees the new name) fails as an authorizer's refusal would; the caller's rollback undoes it.
Result<void> keep_reserved_names(sqlite::Database& db, const std::vector<std::string>& before,
                                 MigrationAuthority& authority) {
  KOVRA_TRY(auto after, studio_contract::reserved_schema(db.handle()));
  if (studio_contract::gained_reserved_entry(before, after)) {
    authority.refusal = "không được đặt tên bắt đầu bằng " + std::string(studio_contract::kReservedNamePrefix) +
                        " (tên đó là của Kovra).";
    return Error::coded(sqlite::kErrorCode, studio_contract::kReservedRefusal);
  }
  return {};
}

// Each statement of the batch compiled, then run to its end before the next is compiled, as
// sqlite3_exec would: so the authorizer knows which statement runs when SQLite checks rows for
// an ALTER TABLE. A text the SQL text rule refuses runs not at all.
Result<void> run_statements(sqlite::Database& db, std::string_view sql, MigrationAuthority& authority) {
  sqlite3* handle = db.handle();
  KOVRA_TRY_VOID(check_migration_text(sql, authority));
  while (!sql.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    authority.altered.clear();
    int rc = sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    sqlite::Statement stmt(raw);
    if (rc != SQLITE_OK) return sqlite::error_of(handle, rc);
    const auto used = tail != nullptr ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
    if (used == 0) break;
    sql.remove_prefix(used);
    if (!stmt) continue;  // white space or a comment
    authority.running_alter = !authority.altered.empty();
    do {
      rc = sqlite3_step(raw);
    } while (rc == SQLITE_ROW);
    authority.running_alter = false;
    if (rc != SQLITE_DONE) return sqlite::error_of(handle, rc);
  }
  return {};
}

// The time the pending migrations of one store have, shared by the progress handler of each batch.
struct MigrationClock {
  std::chrono::steady_clock::time_point deadline;
  bool ran_out = false;
};

// Stops the running statement once the deadline has passed, which SQLite then fails as
// "interrupted"; the failed call's connection closes inside its transaction, which undoes it. The
// handler is on for the migrations' own batches only, so nothing of ours around them is stopped.
int migration_past_deadline(void* context) {
  auto& clock = *static_cast<MigrationClock*>(context);
  if (std::chrono::steady_clock::now() < clock.deadline) return 0;
  clock.ran_out = true;
  return 1;
}

// The migration's own batch: the authorizer on, the deadline watched, and triggers firing (a
// Studio's triggers on its own tables are its business) for exactly the batch, all off again
// whatever the outcome. The batch runs inside a savepoint of ours, released after it: that ends
// every savepoint the migration left open, so a later migration cannot roll back to one over the
// record of this one. A migration that released ours itself fails at that release.
Result<void> run_batch(sqlite::Database& db, const Migration& migration, MigrationAuthority& authority,
                       MigrationClock& clock) {
  KOVRA_TRY(auto reserved, studio_contract::reserved_schema(db.handle()));
  KOVRA_TRY_VOID(db.exec("SAVEPOINT kovra_studio_batch"));
  sqlite3_set_authorizer(db.handle(), &migration_authorizer, &authority);
  sqlite3_progress_handler(db.handle(), kProgressInstructions, &migration_past_deadline, &clock);
  Result<void> ran = set_triggers(db, true);
  if (ran) ran = run_statements(db, migration.sql, authority);
  sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
  sqlite3_set_authorizer(db.handle(), nullptr, nullptr);
  auto off = set_triggers(db, false);
  if (ran) ran = keep_reserved_names(db, reserved, authority);
  if (ran) ran = check_migration_schema(db, authority);
  if (ran) ran = db.exec("RELEASE kovra_studio_batch");
  if (!ran) return ran;
  return off;
}

// "Migration <name> của kho <key> lỗi; dữ liệu giữ nguyên. Lý do: …": the rule that refused a
// statement when one did (SQLite's own "not authorized" says nothing of which), else SQLite's own
// message, bounded. The sentence holds the cause whole, so it carries no other: the install's
// answer and a check's report tell the same.
Error migration_failure(const Migration& migration, std::string_view store_key, const MigrationAuthority& authority,
                        const Error& failure) {
  const std::string reason =
      !authority.refusal.empty() ? authority.refusal : migration_failure_reason(failure.message);
  return studio_package::refused("Migration " + migration.name + " của kho " + std::string(store_key) +
                                 " lỗi; dữ liệu giữ nguyên. Lý do: " + reason);
}

Result<void> run_pending(sqlite::Database& db, std::string_view store_key, std::span<const Migration> pending,
                         const NowText& now, std::chrono::milliseconds time_limit) {
  KOVRA_TRY_VOID(db.exec("BEGIN IMMEDIATE"));
  MigrationClock clock{std::chrono::steady_clock::now() + time_limit};
  for (const auto& migration : pending) {
    MigrationAuthority authority;
    auto ran = run_batch(db, migration, authority, clock);
    if (!ran && clock.ran_out) authority.refusal = migration_time_rule(time_limit);
    if (!ran) return migration_failure(migration, store_key, authority, ran.error());
    KOVRA_TRY_VOID(record_migration(db, migration, now));
  }
  return commit_or_rollback(db);
}

Result<void> make_private_folder(const fs::path& folder) {
  KOVRA_TRY_VOID(studio_package::make_folders(folder, 0777));
  if (::chmod(folder.c_str(), 0700) != 0) return Error::coded("io", fd::error_text(folder.string(), errno));
  return {};
}

}  // namespace

Result<void> commit_or_rollback(sqlite::Database& db) {
  auto committed = db.exec("COMMIT");
  if (!db.autocommit()) (void)db.exec("ROLLBACK");
  return committed;
}

Result<void> apply_migrations(const fs::path& store_file, const fs::path& backups_folder, std::string_view install_id,
                              std::string_view store_key, std::span<const Migration> migrations,
                              StorePreparation& report, const NowText& now, std::chrono::milliseconds time_limit) {
  KOVRA_TRY(auto entry, entry_kind(store_file));
  const bool existed = entry != EntryKind::absent;
  KOVRA_TRY(auto db, open_store(store_file, StoreOpen::read_write_create));
  KOVRA_TRY_VOID(db.exec(kInternalTablesSql));
  KOVRA_TRY_VOID(write_meta_rows(db, install_id, store_key, now));
  KOVRA_TRY(auto level, check_applied(db, store_key, migrations));
  std::size_t first = 0;
  while (first < migrations.size() && migrations[first].version <= level) ++first;
  const auto pending = migrations.subspan(first);
  if (pending.empty()) return {};
  if (existed) {
    KOVRA_TRY(auto backup, create_backup(store_file, backups_folder, store_key, BackupKind::before_migration));
    if (backup) {
      report.taken.emplace_back(backup->id, level);
      report.backups.push_back(std::move(*backup));
    }
  }
  // On failure the connection closes inside its transaction, which rolls the migrations back; the
  // internal tables and meta rows written before it stay.
  KOVRA_TRY_VOID(run_pending(db, store_key, pending, now, time_limit));
  report.levels.emplace_back(std::string(store_key), pending.back().version);
  return {};
}

Result<bool> catch_up_store(const fs::path& store_file, const fs::path& backups_folder, std::string_view install_id,
                            std::string_view store_key, std::span<const Migration> migrations, const NowText& now,
                            std::chrono::milliseconds time_limit) {
  KOVRA_TRY(auto entry, entry_kind(store_file));
  if (entry == EntryKind::absent) return false;
  StorePreparation report;
  KOVRA_TRY_VOID(
      apply_migrations(store_file, backups_folder, install_id, store_key, migrations, report, now, time_limit));
  return !report.levels.empty();
}

Result<StorePreparation> prepare_stores(const studio_contract::StudioManifest& manifest, std::string_view install_id,
                                        const fs::path& package_folder,
                                        const std::map<std::string, std::string>& digests, const fs::path& data_folder,
                                        const fs::path& backups_folder, const NowText& now,
                                        const UndoFailure& on_failure, std::chrono::milliseconds time_limit) {
  StorePreparation report;
  if (manifest.stores.empty()) return report;
  const fs::path stores = data_folder / "stores";
  KOVRA_TRY_VOID(make_private_folder(stores));
  for (const auto& store : manifest.stores) {
    if (store.kind == studio_contract::StudioStoreKind::folder) {
      KOVRA_TRY(auto folder, studio_package::join_package_path(stores, store.key));
      KOVRA_TRY_VOID(make_private_folder(folder));
      continue;
    }
    KOVRA_TRY(auto migrations, store_migrations(store, package_folder, digests));
    auto applied = apply_migrations(store_path(data_folder, store.key), backups_folder, install_id, store.key,
                                    migrations, report, now, time_limit);
    if (!applied) {
      copy_stores(data_folder, report.backups, on_failure);
      return std::move(applied).error();
    }
  }
  return report;
}

}  // namespace kovra::studio_stores
