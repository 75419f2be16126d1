// Bringing one store up to its package's migrations, alone or as one store of a job.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <sqlite3.h>

#include "kovra/base/fd.hpp"
#include "kovra/base/sqlite_bind.hpp"
#include "kovra/base/sqlite_statements.hpp"
#include "kovra/studio_contract/reserved_names.hpp"
#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_stores/migrate.hpp"
#include "kovra/studio_stores/migration_job.hpp"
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

// What a batch left in the store's schema, checked before its savepoint is released: the one
// place where a rule on the schema a migration leaves refuses it (the caller's rollback undoes
// the batch).
struct SchemaBefore {
  std::vector<std::string> reserved;
  std::vector<studio_contract::SchemaCall> held;
};

Result<SchemaBefore> schema_before(sqlite::Database& db) {
  KOVRA_TRY(auto reserved, studio_contract::reserved_schema(db.handle()));
  KOVRA_TRY(auto held, held_calls(db));
  return SchemaBefore{std::move(reserved), std::move(held)};
}

Result<void> check_batch_schema(sqlite::Database& db, const SchemaBefore& before, MigrationAuthority& authority) {
  KOVRA_TRY_VOID(keep_reserved_names(db, before.reserved, authority));
  return check_migration_schema(db, before.held, authority);
}

// Each statement of the batch compiled, then run to its end before the next is compiled, as
// sqlite3_exec would: so the authorizer knows which statement runs when SQLite checks rows for
// an ALTER TABLE. A text that holds a NUL byte runs not at all; a statement that writes a table's
// text the SQL text rule refuses does not run.
Result<void> run_statements(sqlite::Database& db, const std::string& sql, MigrationAuthority& authority) {
  sqlite3* handle = db.handle();
  KOVRA_TRY_VOID(check_migration_text(sql, authority));
  sqlite::StatementWalk statements(handle, sql);
  for (;;) {
    authority.altered.clear();
    authority.writes_table_text = false;
    KOVRA_TRY(auto stmt, statements.next());
    if (!stmt) return {};
    const char* text = sqlite3_sql(stmt.handle());
    KOVRA_TRY_VOID(check_statement_text(text != nullptr ? text : "", authority));
    authority.running_alter = !authority.altered.empty();
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt.handle());
    authority.running_alter = false;
    if (rc != SQLITE_DONE) return sqlite::error_of(handle, rc);
  }
}

// The time the pending migrations of a job have, shared by the progress handler of each batch of
// each of its stores.
struct MigrationClock {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds limit;  // what a refusal names
  std::uint64_t test_steps = 0;     // progress checks left, when a test counts them
  bool ran_out = false;
};

// Stops the running statement once the deadline has passed (or a test's count of checks is
// spent), which SQLite then fails as "interrupted"; the failed call's connection closes inside its
// transaction, which undoes it. The handler is on for the migrations' own batches only, so nothing
// of ours around them is stopped.
int migration_past_deadline(void* context) {
  auto& clock = *static_cast<MigrationClock*>(context);
  const bool counted_out = clock.test_steps > 0 && --clock.test_steps == 0;
  if (!counted_out && std::chrono::steady_clock::now() < clock.deadline) return 0;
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
  KOVRA_TRY(const auto before, schema_before(db));
  KOVRA_TRY_VOID(db.exec("SAVEPOINT kovra_studio_batch"));
  sqlite3_set_authorizer(db.handle(), &migration_authorizer, &authority);
  sqlite3_progress_handler(db.handle(), kProgressInstructions, &migration_past_deadline, &clock);
  Result<void> ran = set_triggers(db, true);
  if (ran) ran = run_statements(db, migration.sql, authority);
  sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
  sqlite3_set_authorizer(db.handle(), nullptr, nullptr);
  auto off = set_triggers(db, false);
  if (ran) {
    ran = check_batch_schema(db, before, authority);
  } else if (!clock.ran_out) {
    explain_failed_batch(db, before.held, authority);
  }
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
  return migration_refusal(migration.name, store_key, reason);
}

// Steps 8 to 11 for the pending migrations of one store, on the job's clock: one transaction, each
// migration begun told as it begins, the new level told once it is committed.
Result<void> run_pending(sqlite::Database& db, std::string_view store_key, std::span<const Migration> pending,
                         StorePreparation& report, const NowText& now, MigrationClock& clock,
                         const JobProgress& progress) {
  KOVRA_TRY_VOID(db.exec("BEGIN IMMEDIATE"));
  for (const auto& migration : pending) {
    if (progress.running) progress.running(store_key, migration.name);
    MigrationAuthority authority;
    auto ran = run_batch(db, migration, authority, clock);
    if (!ran && clock.ran_out) authority.refusal = migration_time_rule(clock.limit);
    if (!ran) return migration_failure(migration, store_key, authority, ran.error());
    KOVRA_TRY_VOID(record_migration(db, migration, now));
  }
  // On failure the connection closes inside its transaction, which rolls the migrations back.
  KOVRA_TRY_VOID(commit_or_rollback(db));
  report.levels.emplace_back(std::string(store_key), pending.back().version);
  if (progress.migrated) progress.migrated(store_key, pending.back().version);
  return {};
}

std::size_t first_after(std::span<const MigrationFile> files, std::uint32_t level) {
  std::size_t first = 0;
  while (first < files.size() && files[first].version <= level) ++first;
  return first;
}

// Steps 1 to 7 for one store: its file made with the internal tables and meta rows (which stay
// whatever the migrations do), its applied migrations checked, and, when migrations are pending
// on a store that was there, its before-migration backup. Gives the store's level.
Result<std::uint32_t> ready_store(const fs::path& store_file, const fs::path& backups_folder,
                                  std::string_view install_id, std::string_view store_key,
                                  std::span<const MigrationFile> files, StorePreparation& report, const NowText& now) {
  KOVRA_TRY(auto entry, entry_kind(store_file));
  const bool existed = entry != EntryKind::absent;
  KOVRA_TRY(auto db, open_store(store_file, StoreOpen::read_write_create));
  KOVRA_TRY_VOID(db.exec(kInternalTablesSql));
  KOVRA_TRY_VOID(write_meta_rows(db, install_id, store_key, now));
  KOVRA_TRY(auto level, check_applied(db, store_key, files));
  KOVRA_TRY_VOID(db.close());
  if (!existed || first_after(files, level) == files.size()) return level;
  KOVRA_TRY(auto backup, create_backup(store_file, backups_folder, store_key, BackupKind::before_migration));
  if (backup) {
    report.taken.emplace_back(backup->id, level);
    report.backups.push_back(std::move(*backup));
  }
  return level;
}

MigrationClock clock_for(MigrationTime time) {
  return MigrationClock{std::chrono::steady_clock::now() + time.left, time.limit, time.test_steps};
}

std::vector<MigrationFile> files_of(std::span<const Migration> migrations) {
  std::vector<MigrationFile> out;
  out.reserve(migrations.size());
  for (const auto& m : migrations) out.push_back(MigrationFile{m.version, m.name, m.name, m.sha256});
  return out;
}

// One store of a ready job: its level read again in this connection, its pending files read from
// the package, then run.
Result<void> migrate_store(const MigrationJob& job, const StoreJob& store, StorePreparation& report,
                           const NowText& now, MigrationClock& clock, const JobProgress& progress) {
  KOVRA_TRY(auto db, open_store(store.file, StoreOpen::read_write_create));
  KOVRA_TRY(auto level, check_applied(db, store.key, store.migrations));
  const auto pending = std::span<const MigrationFile>(store.migrations).subspan(first_after(store.migrations, level));
  if (pending.empty()) return {};
  KOVRA_TRY(auto loaded, load_migrations(job.package_folder, pending));
  return run_pending(db, store.key, loaded, report, now, clock, progress);
}

// The job cut to the stores with pending migrations, each store made ready (steps 1 to 7).
Result<MigrationJob> ready_job(const MigrationJob& job, StorePreparation& report, const NowText& now) {
  MigrationJob pending{job.install_id, job.package_folder, job.data_folder, job.backups_folder, {}, job.time};
  for (const auto& store : job.stores) {
    KOVRA_TRY(auto level,
              ready_store(store.file, job.backups_folder, job.install_id, store.key, store.migrations, report, now));
    if (first_after(store.migrations, level) < store.migrations.size()) pending.stores.push_back(store);
  }
  return pending;
}

Result<void> make_private_folder(const fs::path& folder) {
  KOVRA_TRY_VOID(studio_package::make_folders(folder, 0777));
  if (::chmod(folder.c_str(), 0700) != 0) return Error::coded("io", fd::error_text(folder.string(), errno));
  return {};
}

}  // namespace

Error migration_refusal(std::string_view migration, std::string_view store_key, std::string_view reason) {
  return studio_package::refused("Migration " + std::string(migration) + " của kho " + std::string(store_key) +
                                 " lỗi; dữ liệu giữ nguyên. Lý do: " + std::string(reason));
}

Result<void> commit_or_rollback(sqlite::Database& db) {
  auto committed = db.exec("COMMIT");
  if (!db.autocommit()) (void)db.exec("ROLLBACK");
  return committed;
}

Result<void> apply_migrations(const fs::path& store_file, const fs::path& backups_folder, std::string_view install_id,
                              std::string_view store_key, std::span<const Migration> migrations,
                              StorePreparation& report, const NowText& now, std::chrono::milliseconds time_limit) {
  const auto files = files_of(migrations);
  KOVRA_TRY(auto level, ready_store(store_file, backups_folder, install_id, store_key, files, report, now));
  const auto pending = migrations.subspan(first_after(files, level));
  if (pending.empty()) return {};
  MigrationClock clock = clock_for(MigrationTime::of(time_limit));
  KOVRA_TRY(auto db, open_store(store_file, StoreOpen::read_write_create));
  return run_pending(db, store_key, pending, report, now, clock, {});
}

Result<void> run_migration_job(const MigrationJob& job, StorePreparation& report, const NowText& now,
                               const JobProgress& progress) {
  MigrationClock clock = clock_for(job.time);
  for (const auto& store : job.stores) KOVRA_TRY_VOID(migrate_store(job, store, report, now, clock, progress));
  return {};
}

MigrationRunner migrate_here(NowText now) {
  return [now = std::move(now)](const MigrationJob& job, StorePreparation& report) {
    return run_migration_job(job, report, now);
  };
}

Result<void> migrate_stores(const MigrationJob& job, StorePreparation& report, const NowText& now,
                            const MigrationRunner& run) {
  KOVRA_TRY(auto pending, ready_job(job, report, now));
  if (pending.stores.empty()) return {};
  return run(pending, report);
}

Result<void> catch_up_stores(MigrationJob job, StorePreparation& report, const NowText& now,
                             const MigrationRunner& run) {
  std::erase_if(job.stores, [](const StoreJob& store) {
    const auto entry = entry_kind(store.file);
    return entry && *entry == EntryKind::absent;
  });
  return migrate_stores(job, report, now, run);
}

Result<StorePreparation> prepare_stores(const studio_contract::StudioManifest& manifest, std::string_view install_id,
                                        const fs::path& package_folder,
                                        const std::map<std::string, std::string>& digests, const fs::path& data_folder,
                                        const fs::path& backups_folder, const NowText& now,
                                        const UndoFailure& on_failure, const MigrationRunner& run,
                                        MigrationTime time) {
  StorePreparation report;
  if (manifest.stores.empty()) return report;
  const fs::path stores = data_folder / "stores";
  KOVRA_TRY_VOID(make_private_folder(stores));
  MigrationJob job{std::string(install_id), package_folder, data_folder, backups_folder, {}, time};
  for (const auto& store : manifest.stores) {
    if (store.kind == studio_contract::StudioStoreKind::folder) {
      KOVRA_TRY(auto folder, studio_package::join_package_path(stores, store.key));
      KOVRA_TRY_VOID(make_private_folder(folder));
      continue;
    }
    KOVRA_TRY(auto files, listed_migrations(store, digests));
    job.stores.push_back(StoreJob{store.key, store_path(data_folder, store.key), std::move(files)});
  }
  if (auto migrated = migrate_stores(job, report, now, run); !migrated) {
    copy_stores(data_folder, report.backups, on_failure);
    return std::move(migrated).error();
  }
  return report;
}

}  // namespace kovra::studio_stores
