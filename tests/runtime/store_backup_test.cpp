// The pre-migration backup: its refusals, its cleanup, and the pruning of earlier backups.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/store/backup.hpp"
#include "kovra/runtime/store/store.hpp"
#include "runtime/store_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;
using Phases = std::vector<std::string>;
using Names = std::vector<std::string>;
namespace fs = std::filesystem;

// Opens the file directly with the test key instead of through the store, so no backup or
// migration runs and the test sees the database as it lies on disk. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value.
sqlite::Database keyed(const fs::path& path) {
  auto db = sqlite::Database::open(path.string());
  EXPECT_TRUE(db);
  EXPECT_TRUE(db->key(key_text()));
  return std::move(db).value();
}

// Changes only the recorded version, not the tables, so that the next `open_store` takes the
// database for an older one and upgrades it again.
void set_version(const fs::path& path, int version) {
  sqlite::Database db = keyed(path);
  exec_ok(db, "UPDATE metadata SET value = '" + std::to_string(version) + "' WHERE key = 'schema_version'");
}

TEST(StoreBackup, TooLittleSpaceFailsBeforeAnyFileIsCreated) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  make_database_at(path, 20);
  const Names files = kovra::testing::file_names(dir.path());

  Recorder recorder;
  OpenOptions options = recorder.options();
  // Stands in for the real disk check, so the refusal does not depend on the free space of the
  // machine. The message must reach the caller unchanged.
  options.check_space = [](const fs::path&) -> Result<void> {
    return Error::coded("history_migration_insufficient_space",
                        "history_migration_insufficient_space: required=67174400 available=4096");
  };
  auto store = open_store(path, std::move(options));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "history_migration_insufficient_space: required=67174400 available=4096");
  // The backup phase is announced before the space check, so it is listed although nothing was
  // copied.
  EXPECT_EQ(recorder.phases, (Phases{"opening_store", "backing_up"}));
  EXPECT_TRUE(recorder.migrations.empty());
  EXPECT_EQ(kovra::testing::file_names(dir.path()), files);
}

TEST(StoreBackup, ACopyThatFailsItsIntegrityCheckIsRemovedAndRefused) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  make_database_at(path, 20);
  {
    // An index that no longer matches its table: the database still opens and reads, but its
    // integrity check (and so the copy's) reports the mismatch.
    sqlite::Database db = keyed(path);
    exec_ok(db, "CREATE TABLE pairs(a, b); CREATE INDEX pairs_a ON pairs(a)");
    // Fifty rows where b is seven times a, so the two columns differ in every row and no index
    // entry can match the wrong column by chance.
    exec_ok(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<50) "
                "INSERT INTO pairs SELECT i, i * 7 FROM n");
    exec_ok(db, "PRAGMA writable_schema = ON");
    // Rewrites only the definition; the index's stored entries are still those of column a. For
    // the row (3, 21) the index holds 3 while its definition now calls for 21. SQLite allows this
    // update only with `writable_schema` on.
    exec_ok(db, "UPDATE sqlite_schema SET sql = 'CREATE INDEX pairs_a ON pairs(b)' WHERE name = 'pairs_a'");
  }
  Recorder recorder;
  auto store = open_store(path, recorder.options());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "Bản sao lưu trước nâng cấp không hợp lệ.");
  EXPECT_EQ(recorder.phases, (Phases{"opening_store", "backing_up", "verifying_backup"}));
  EXPECT_TRUE(recorder.migrations.empty());
  // The streamed message is evaluated only when the check fails, so `[0]` is not taken from an
  // empty list.
  EXPECT_TRUE(backups_in(dir.path()).empty()) << backups_in(dir.path())[0];
  sqlite::Database db = keyed(path);
  EXPECT_EQ(text_of(db, "SELECT value FROM metadata WHERE key = 'schema_version'"), "20");
}

TEST(StoreBackup, ALiveDatabaseThatStaysLockedEndsTheCopyWithItsError) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  make_database_at(path, 20);
  {
    sqlite::Database db = keyed(path);
    // With a rollback journal an exclusive transaction shuts out readers too; in WAL mode they
    // could still read and the copy would not be blocked. The mode is stored in the file, so it
    // holds for the connections opened below.
    exec_ok(db, "PRAGMA journal_mode = DELETE");
  }
  sqlite::Database live = keyed(path);
  sqlite::Database blocker = keyed(path);
  // This transaction stays open until the test ends, so waiting cannot help the reader on `live`.
  exec_ok(blocker, "BEGIN EXCLUSIVE");
  const auto pending = dir / "copy.sqlite.pending";
  write_file(pending, "");
  const crypto::SecretBuffer key = key_text();
  const BackupRecord record{pending, key, live, dir / "copy.sqlite", path};
  auto copied = verify_backup(record, nullptr);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().code, "sqlite");
  EXPECT_EQ(copied.error().message, "database is locked");
}

TEST(StoreBackup, LaterUpgradesKeepTheNewBackupAndTheNewestEarlierOne) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  make_database_at(path, 20);
  Names kept;
  for (int round = 0; round < 3; ++round) {
    // The previous round's open left the database upgraded; without this step there would be
    // nothing to migrate and no new backup.
    if (round > 0) set_version(path, 20);
    // Earlier backups get clearly older times than the one about to be written.
    for (const auto& name : backups_in(dir.path())) {
      // The shift adds up over the rounds: before the third upgrade the first backup has been
      // moved back two hours and the second one hour, so their order by time is certain.
      fs::last_write_time(dir / name, fs::last_write_time(dir / name) - std::chrono::hours(1));
    }
    const Names before = backups_in(dir.path());
    ASSERT_TRUE(open_store(path)) << round;
    const Names after = backups_in(dir.path());
    // Expected counts are 1, 2 and 2: from the third round on, a new backup pushes out an old one.
    ASSERT_EQ(after.size(), static_cast<std::size_t>(std::min(round + 1, 2))) << round;
    if (round == 2) {
      // The oldest one is gone; the newer earlier one and the new one remain.
      EXPECT_EQ(std::count(after.begin(), after.end(), kept[1]), 1);
      EXPECT_EQ(std::count(after.begin(), after.end(), kept[0]), 0);
    }
    // The name missing from `before` is this round's backup, so `kept[i]` is the one written in
    // round i. It is added after the checks above, which in the last round need only the first
    // two.
    for (const auto& name : after) {
      if (std::find(before.begin(), before.end(), name) == before.end()) kept.push_back(name);
    }
  }
  EXPECT_EQ(kept.size(), 3u);
}

// Age decides between earlier backups, not the version in the name: the v20 file of 10 hours
// outlives the v21 file of 20. The pending copy goes although it is only one hour old, and names
// that lack the exact prefix or suffix are left alone.
TEST(StoreBackup, PruningRemovesPendingCopiesAndAllButTheNewestEarlierBackup) {
  TempDir dir;
  const auto database = dir / "state.sqlite";
  const auto now = fs::file_time_type::clock::now();
  const struct {
    const char* name;
    int hours_old;
    bool kept;
  } files[] = {
      {"state.sqlite", 0, true},
      {"state.before-v20-oldest.sqlite", 30, false},
      {"state.before-v20-newer.sqlite", 10, true},
      {"state.before-v21-middle.sqlite", 20, false},
      {"state.before-v21-crashed.sqlite.pending", 1, false},
      {"state.before-v21-just-written.sqlite", 99, true},  // never removed, whatever its time
      {"state.before-v21-notes.txt", 50, true},
      {"state.before-v", 50, true},
      {"other.sqlite", 50, true},
      {"xstate.before-v20-a.sqlite", 50, true},
  };
  for (const auto& f : files) {
    write_file(dir / f.name, "x");
    fs::last_write_time(dir / f.name, now - std::chrono::hours(f.hours_old));
  }
  prune_backups(database, dir / "state.before-v21-just-written.sqlite");
  Names expected;
  for (const auto& f : files) {
    if (f.kept) expected.emplace_back(f.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kovra::testing::file_names(dir.path()), expected);

  // Without a folder to look in, nothing happens.
  prune_backups("state.sqlite", "state.before-v21-x.sqlite");
  EXPECT_EQ(kovra::testing::file_names(dir.path()), expected);
}

// The need is three times the database size plus 67,108,864 bytes: 3 * 1,000,000 + 67,108,864 =
// 70,108,864. `largest` is the biggest size whose sum still fits in 64 bits, so one byte more must
// give an error instead of wrapping round.
TEST(StoreBackup, SpaceNeededForAnUpgrade) {
  EXPECT_EQ(migration_space_required(0).value(), 67'108'864u);
  EXPECT_EQ(migration_space_required(1'000'000).value(), 70'108'864u);
  const std::uint64_t largest = (UINT64_MAX - 67'108'864) / 3;
  EXPECT_TRUE(migration_space_required(largest));
  auto overflow = migration_space_required(largest + 1);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message, "history_migration_size_overflow");

  TempDir dir;
  write_file(dir / "state.sqlite", std::string(4096, 'x'));
  EXPECT_TRUE(migration_space(dir / "state.sqlite"));
  EXPECT_FALSE(migration_space(dir / "missing.sqlite"));
}

TEST(StoreBackup, BackupPathReplacesTheFileName) {
  EXPECT_EQ(backup_path("/data/dir/state.sqlite", "state.before-v21-x.sqlite"),
            fs::path("/data/dir/state.before-v21-x.sqlite"));
  // A bare file name has no folder part, so the backup's name comes back alone.
  EXPECT_EQ(backup_path("state.sqlite", "b.sqlite"), fs::path("b.sqlite"));
}

}  // namespace
}  // namespace kovra::runtime::store
