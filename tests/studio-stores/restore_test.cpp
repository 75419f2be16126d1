// Restoring a store from a backup, exactly or followed by the package's migrations.

#include <gtest/gtest.h>

#include "kovra/studio_stores/backups.hpp"
#include "kovra/studio_stores/restore.hpp"
#include "store_fixture.hpp"

namespace kovra::studio_stores::testing {
namespace {

// Builds a store with its backup, changes the store or the package, restores, and then looks at
// the rows, the backups and the files left on disk. The tests begin with backup_at, which brings
// the store to a chosen level and saves it. They then call restore, which also runs the package's
// migrations, or restore_as_taken, which has no migrations to run. Where a restore must fail, the
// tests compare a dump taken before the call with one taken after it, or check that no store file
// exists.
class RestoreTest : public StoreTest {
 protected:
  // A store at level `level` holding `body`, and a manual backup of it.
  StoreBackup backup_at(std::uint32_t level, std::string_view body) {
    StorePreparation report;
    auto list = migrations();
    // Keeps the first `level` migrations of the package, so a store can be made at an older level
    // than the package holds. `level` must not exceed their number, since resize would then append
    // blank migrations.
    list.resize(level);
    fs::create_directories(store_file().parent_path());
    EXPECT_EQ(outcome(apply_migrations(store_file(), backups_, "install-1", "notes", list, report, fixed_now)), "ok");
    // The DELETE leaves exactly one row to compare later. `body` is spliced into the SQL, so it
    // must hold no single quote, and the migrations run above must have created `notes`.
    run_sql(store_file(), "DELETE FROM notes; INSERT INTO notes(body) VALUES('" + std::string(body) + "')");
    auto made = create_backup(store_file(), backups_, "notes", BackupKind::manual);
    EXPECT_EQ(outcome(made), "ok");
    // `made` wraps an optional, and `outcome` says "ok" for an empty one too, so both layers are
    // tested before the double dereference.
    return made && *made ? **made : StoreBackup{};
  }

  Result<StoreBackup> restore(std::string_view id) {
    // Built from digests_ at each call, so a test that adds or removes a migration file after the
    // backup must keep digests_ in step, as add_migration does.
    studio_contract::StudioIntegrity integrity{"sha256", digests_};
    return restore_backup(manifest(), "install-1", package_, integrity, data_, backups_, id, fixed_now,
                          migrate_here(fixed_now));
  }

  std::size_t count(std::string_view kind) {
    std::size_t n = 0;
    // Counts across all stores in the backups folder. The copy gives the loop a vector that it
    // keeps alive; ranging over value() of the temporary result could leave a dangling reference.
    for (const auto& b : std::vector<StoreBackup>(list_backups(backups_).value())) n += b.kind == kind;
    return n;
  }
};

TEST_F(RestoreTest, BackupAtAnOlderLevelIsRestoredThenMigratedForward) {
  add_migration("notes", "0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);");
  add_migration("notes", "0002_a.sql", "CREATE TABLE a(x);");
  add_migration("notes", "0003_b.sql", "CREATE TABLE b(x);");
  const StoreBackup old = backup_at(3, "old");
  add_migration("notes", "0004_c.sql", "CREATE TABLE c(x);");
  add_migration("notes", "0005_d.sql", "ALTER TABLE notes ADD COLUMN done INTEGER DEFAULT 0;");
  StorePreparation report;
  // Takes the store from level 3 to 5 and makes the first of the two before-migration backups
  // counted below. The run inside backup_at started without a store file and adds none.
  ASSERT_EQ(outcome(apply_migrations(store_file(), backups_, "install-1", "notes", migrations(), report, fixed_now)),
            "ok");
  run_sql(store_file(), "UPDATE notes SET body='new'");

  auto restored = restore(old.id);
  ASSERT_EQ(outcome(restored), "ok");
  EXPECT_EQ(restored->id, old.id);
  // "old" comes from the backup and 0 is the default that 0005 gives to rows already there, so
  // this one row shows both the copy and the migration after it.
  EXPECT_EQ(rows(store_file(), "SELECT body, done FROM notes"), (std::vector<std::string>{"old|0"}));
  EXPECT_EQ(rows(store_file(), "SELECT MAX(version) FROM kovra_studio_migrations"), (std::vector<std::string>{"5"}));
  EXPECT_EQ(count("before-restore"), 1U);
  EXPECT_EQ(count("before-migration"), 2U);  // the upgrade's, and the restored file's before 4 and 5
}

TEST_F(RestoreTest, UnknownNamesAndStoresOutsideTheManifestAreNotFound) {
  add_migration("notes", "0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);");
  const StoreBackup kept = backup_at(1, "mine");
  // A well-formed backup name in the folder of a store that manifest() does not declare. The file
  // exists, so the last refusal in this test cannot come from a missing file.
  write_file(backups_ / "other" / "20250101T000000.000Z-manual-aaaaaa.sqlite", "");
  const auto before = dump(store_file());
  // A climbing path, a well-formed name with no file, a real id with its store folder in front,
  // and an empty id. The third shows that an id is the bare file name, even though kept.id alone
  // would be found.
  for (const std::string& id : std::vector<std::string>{"../x", "20250101T000000.000Z-manual-000000.sqlite",
                                                       "notes/" + kept.id, ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(outcome(restore(id)), "studio_backup_not_found");
    EXPECT_EQ(outcome(restore_as_taken(data_, backups_, id)), "studio_backup_not_found");
  }
  // A backup of a store the manifest does not declare.
  EXPECT_EQ(outcome(restore("20250101T000000.000Z-manual-aaaaaa.sqlite")), "studio_backup_not_found");
  EXPECT_EQ(dump(store_file()), before);
}

TEST_F(RestoreTest, BackupFromANewerDataVersionIsRefusedBeforeAnythingChanges) {
  add_migration("notes", "0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);");
  add_migration("notes", "0002_a.sql", "CREATE TABLE a(x);");
  const StoreBackup newer = backup_at(2, "newer");
  // The file and its digest go together, which leaves a consistent package at level 1 while the
  // backup stays at level 2.
  fs::remove(package_ / "migrations/notes/0002_a.sql");
  digests_.erase("migrations/notes/0002_a.sql");
  const auto before = dump(store_file());
  EXPECT_EQ(sentence(restore(newer.id)),
            "Kho notes đã ở phiên bản dữ liệu 2, mới hơn gói này. Hãy cài phiên bản Studio mới hơn.");
  EXPECT_EQ(dump(store_file()), before);
  // Zero shows that the level is checked before the current store is saved, so a refused restore
  // adds no backup.
  EXPECT_EQ(count("before-restore"), 0U);
}

// The migrations run on a copy beside the store, so a failure never touched the store and leaves
// no copy behind.
TEST_F(RestoreTest, FailedMigrationLeavesTheStoreAsItWasAndNoCopy) {
  add_migration("notes", "0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);");
  const StoreBackup old = backup_at(1, "old");
  // Makes the store differ from the backup; otherwise the dump comparison could not tell an
  // untouched store from a restored one.
  run_sql(store_file(), "UPDATE notes SET body='current'");
  // The statement parses but names a table that does not exist, so it fails only once the restore
  // has begun to migrate.
  add_migration("notes", "0002_bad.sql", "INSERT INTO missing VALUES(1);");
  const auto before = dump(store_file());
  EXPECT_EQ(sentence(restore(old.id)),
            "Migration 0002_bad.sql của kho notes lỗi; dữ liệu giữ nguyên. Lý do: no such table: missing.");
  EXPECT_EQ(dump(store_file()), before);
  for (const char* suffix : {"", "-journal"}) {
    EXPECT_FALSE(fs::exists(restore_copy_path(data_, "notes").string() + suffix)) << suffix;
  }
}

// With no store file before the restore there is no before-restore copy to put back: the failure
// removes what the restore wrote, so no store is left at the backup's old level.
TEST_F(RestoreTest, FailedMigrationIntoAMissingStoreLeavesNoStoreBehind) {
  add_migration("notes", "0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);");
  const StoreBackup old = backup_at(1, "old");
  remove_store_file(store_file());
  add_migration("notes", "0002_bad.sql", "INSERT INTO missing VALUES(1);");
  EXPECT_EQ(sentence(restore(old.id)),
            "Migration 0002_bad.sql của kho notes lỗi; dữ liệu giữ nguyên. Lý do: no such table: missing.");
  // SQLite's side files are checked as well, because a leftover journal or WAL could be applied to
  // a later store file of the same name.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(store_file().string() + suffix)) << suffix;
  }
  EXPECT_TRUE(fs::exists(old.path));
}

// The before-restore backup prunes its kind to ten; restoring the oldest of ten before-restore
// backups must still copy that one, though pruning removes its file on the way.
TEST_F(RestoreTest, RestoringTheOldestBeforeRestoreBackupSurvivesItsOwnPruning) {
  add_migration("notes", "0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);");
  // Needed only to create the store. Its backup is of the manual kind and takes no place among the
  // ten made below.
  backup_at(1, "first");
  std::vector<StoreBackup> made;
  // Fills the kind to its limit with v0 to v9, so made.front() is the oldest and the next one to
  // be pruned.
  for (int i = 0; i < 10; ++i) {
    run_sql(store_file(), "UPDATE notes SET body='v" + std::to_string(i) + "'");
    auto b = create_backup(store_file(), backups_, "notes", BackupKind::before_restore);
    ASSERT_EQ(outcome(b), "ok");
    made.push_back(**b);
  }
  run_sql(store_file(), "UPDATE notes SET body='now'");
  // Saving "now" makes an eleventh before-restore backup, which pushes out v0, the very file being
  // restored. The kind then holds v1 to v9 and "now", ten again.
  auto exact = restore_as_taken(data_, backups_, made.front().id);
  ASSERT_EQ(outcome(exact), "ok");
  EXPECT_EQ(rows(store_file(), "SELECT body FROM notes"), (std::vector<std::string>{"v0"}));
  ASSERT_TRUE(exact->has_value());
  EXPECT_FALSE(fs::exists(made.front().path));
  EXPECT_EQ(count("before-restore"), 10U);

  auto oldest = *list_backups(backups_);
  // Keeps overwriting `last`, so it ends with the final before-restore entry of the list. That is
  // the oldest one, v1, because the list runs from newest to oldest.
  const StoreBackup target = [&] {
    StoreBackup last;
    for (const auto& b : oldest) {
      if (b.kind == "before-restore") last = b;
    }
    return last;
  }();
  run_sql(store_file(), "UPDATE notes SET body='later'");
  // The same squeeze through the path that also migrates: saving "later" prunes v1 while v1 is
  // being restored. The package is still at level 1, so no migration changes the row.
  auto restored = restore(target.id);
  ASSERT_EQ(outcome(restored), "ok");
  EXPECT_EQ(rows(store_file(), "SELECT body FROM notes"), (std::vector<std::string>{"v1"}));
  EXPECT_FALSE(fs::exists(target.path));
}

}  // namespace
}  // namespace kovra::studio_stores::testing
