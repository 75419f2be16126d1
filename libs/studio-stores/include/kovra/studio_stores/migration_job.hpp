#pragma once
// One run of a Studio's pending migrations over every store one operation touches (an install's
// stores, a restored copy, a start's catch-up, a check), all of it within one time limit, and the
// body that carries it out. The stores are made ready here (our own tables and meta rows, the
// check of the applied migrations, the backups); where the body, the Studio's own SQL, runs is the
// caller's: the runtime hands it to a child process that it ends at the limit (no progress check
// reaches inside one SQL function call, and the kernel bounds the child's memory), and reads its
// progress back, so that the migration running is known however the child ends. The library's own
// tests run the body here.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/studio_contract/stores.hpp"
#include "kovra/studio_stores/migrate.hpp"

namespace kovra::studio_stores {

// One migration a package lists for a store, not read yet.
struct MigrationFile {
  std::uint32_t version = 0;
  std::string path;    // inside the package
  std::string name;    // the file name, the last component of `path`
  std::string sha256;  // as the package's integrity record lists it
};

// The store's migrations as the integrity record lists them (none without a migrations folder);
// a file the record does not list reads as damaged.
Result<std::vector<MigrationFile>> listed_migrations(const studio_contract::StudioStore& store,
                                                     const std::map<std::string, std::string>& digests);

// Reads each file's text from the package folder; one whose text no longer has its listed digest
// is not run (the package reads as damaged).
Result<std::vector<Migration>> load_migrations(const std::filesystem::path& package_folder,
                                               std::span<const MigrationFile> files);

// check_applied against listed files: the records need only their versions, names and digests.
Result<std::uint32_t> check_applied(sqlite::Database& db, std::string_view store_key,
                                    std::span<const MigrationFile> files);

// The time a job has: what is `left` of its operation's bound, which is the `limit` its refusal
// names. A test may also give a budget of progress checks (each kProgressInstructions of SQLite's
// instructions) that runs out beside the time: a test of several stores sharing one bound then
// holds whatever the machine's speed.
struct MigrationTime {
  std::chrono::milliseconds limit = kMigrationTimeLimit;
  std::chrono::milliseconds left = kMigrationTimeLimit;
  std::uint64_t test_steps = 0;  // none when 0

  static MigrationTime of(std::chrono::milliseconds limit) { return MigrationTime{limit, limit}; }
};

struct StoreJob {
  std::string key;
  std::filesystem::path file;  // inside the job's data folder
  std::vector<MigrationFile> migrations;
};

struct MigrationJob {
  std::string install_id;
  std::filesystem::path package_folder;  // read only
  std::filesystem::path data_folder;     // holds every store file of the job
  std::filesystem::path backups_folder;
  std::vector<StoreJob> stores;          // brought up in this order
  MigrationTime time;
};

// What a job tells as it goes, each when it has happened.
struct JobProgress {
  std::function<void(std::string_view store, std::string_view migration)> running;
  std::function<void(std::string_view store, std::uint32_t level)> migrated;
};

// The body, for a job whose stores are ready (migrate_stores): each store's pending migrations
// (those past its level, read again here) run as steps 8 to 11 of apply_migrations, one clock for
// the whole job, each new level added to `report.levels`. A failure ends the job where it is.
Result<void> run_migration_job(const MigrationJob& job, StorePreparation& report, const NowText& now,
                               const JobProgress& progress = {});

// How a caller has the body run, `report` filled as the body fills it.
using MigrationRunner = std::function<Result<void>(const MigrationJob& job, StorePreparation& report)>;

// Runs the body in this process, its records stamped with `now`.
MigrationRunner migrate_here(NowText now);

// Brings the job's stores up to their migrations: here, steps 1 to 7 for each (the file made with
// the internal tables and meta rows, the applied migrations checked, a before-migration backup of
// each existing store that has pending migrations, into `report`), so that the runtime's own
// statements and backups never run where the Studio's SQL does; then the stores with pending
// migrations as one job for `run`. Putting back what a failed job's earlier stores migrated is the
// caller's (copy_stores with the report's backups).
Result<void> migrate_stores(const MigrationJob& job, StorePreparation& report, const NowText& now,
                            const MigrationRunner& run);

// Every store of the manifest in a data folder: folder stores made, SQLite stores migrated in one
// job; a failed job puts back the before-migration backups it took.
Result<StorePreparation> prepare_stores(const studio_contract::StudioManifest& manifest, std::string_view install_id,
                                        const std::filesystem::path& package_folder,
                                        const std::map<std::string, std::string>& digests,
                                        const std::filesystem::path& data_folder,
                                        const std::filesystem::path& backups_folder, const NowText& now,
                                        const UndoFailure& on_failure, const MigrationRunner& run,
                                        MigrationTime time = {});

// Existing stores that lag their package's migrations brought up to them (migrate_stores), as an
// install would: the mend for stores left behind by a cut restore or put back by hand. Stores
// without a file are left out; `report` names each store that migrated, also when a later one
// fails. A store newer than the package, or whose applied migrations the package edited, is
// refused with the check's sentence.
Result<void> catch_up_stores(MigrationJob job, StorePreparation& report, const NowText& now,
                             const MigrationRunner& run);

}  // namespace kovra::studio_stores
