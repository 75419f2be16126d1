// A link planted where a store or a backup was: refused like an unreadable store, with SQLite's
// error, and its target never read or written.

#include <gtest/gtest.h>

#include "kovra/studio_stores/backups.hpp"
#include "kovra/studio_stores/migration_records.hpp"
#include "kovra/studio_stores/restore.hpp"
#include "store_fixture.hpp"

namespace kovra::studio_stores::testing {
namespace {

using LinksTest = StoreTest;

TEST_F(LinksTest, LinkedStoreFailsEveryRuntimeOpenAndItsTargetStaysUntouched) {
  add_migration("notes", "0001_init.sql", "CREATE TABLE notes(body TEXT);");
  add_migration("notes", "0002_more.sql", "CREATE TABLE more(x);");
  const fs::path outside = root_ / "outside.sqlite";
  // The target is a valid database that would open if the link were followed, so the errors below
  // come from the link and not from bad content.
  run_sql(outside, "CREATE TABLE secret(x); INSERT INTO secret VALUES('private');");
  const std::string outside_bytes = read_file(outside);

  struct Case {
    std::string name;
    bool link_folder;  // the `stores` folder itself is the link
  };
  for (const Case& c : {Case{"store file", false}, Case{"stores folder", true}}) {
    SCOPED_TRACE(c.name);
    // Each case starts without the earlier one's link. remove_all deletes a symlink itself and
    // does not follow it, so the outside file survives for the next case.
    fs::remove_all(data_);
    fs::remove_all(backups_);
    if (c.link_folder) {
      fs::create_directories(data_);
      fs::create_directories(root_ / "elsewhere");
      // Through the linked folder, the store path still ends at the same outside file, so one byte
      // comparison serves both cases.
      fs::create_symlink(outside, root_ / "elsewhere" / "notes.sqlite");
      fs::create_symlink(root_ / "elsewhere", data_ / "stores");
    } else {
      fs::create_directories(data_ / "stores");
      fs::create_symlink(outside, store_file());
    }
    EXPECT_EQ(outcome(store_level(store_file())), "unable to open database file");
    EXPECT_EQ(outcome(open_store(store_file(), StoreOpen::read_only)), "unable to open database file");
    EXPECT_EQ(outcome(create_backup(store_file(), backups_, "notes", BackupKind::manual)),
              "unable to open database file");
    StorePreparation report;
    // Only failure is required here, not a particular message. The report must stay empty too,
    // since a backup listed in it would be a copy of the link's target.
    EXPECT_NE(outcome(migrate(report)), "ok");
    EXPECT_TRUE(report.backups.empty());
    EXPECT_EQ(read_file(outside), outside_bytes);
    // SQLite puts a rollback journal beside the database under this suffix, so one here would mean
    // a write had begun on the target.
    EXPECT_FALSE(fs::exists(outside.string() + "-journal"));
  }
}

TEST_F(LinksTest, LinkPlantedAmongBackupsIsNeitherListedNorRestored) {
  add_migration("notes", "0001_init.sql", "CREATE TABLE notes(body TEXT);");
  StorePreparation report;
  ASSERT_EQ(outcome(migrate(report)), "ok");
  // The two databases share a table but differ in their row, so the final query tells whether the
  // planted one replaced the store.
  run_sql(store_file(), "INSERT INTO notes VALUES('mine')");
  const fs::path outside = root_ / "outside.sqlite";
  run_sql(outside, "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('planted');");
  const std::string planted = "20250101T000000.000Z-manual-abcdef.sqlite";
  fs::create_directories(backups_ / "notes");
  fs::create_symlink(outside, backups_ / "notes" / planted);

  // Migrating a new store takes no backup, so the link is the only entry in the folder and an
  // empty list means it was skipped.
  EXPECT_TRUE(list_backups(backups_)->empty());
  studio_contract::StudioIntegrity integrity{"sha256", digests_};
  // Naming the link directly gets no further than listing does: both ways of restoring answer as
  // if no such backup existed.
  auto restored = restore_backup(manifest(), "install-1", package_, integrity, data_, backups_, planted, fixed_now,
                                 migrate_here(fixed_now));
  EXPECT_EQ(outcome(restored), "studio_backup_not_found");
  EXPECT_EQ(outcome(restore_as_taken(data_, backups_, planted)), "studio_backup_not_found");
  EXPECT_EQ(rows(store_file(), "SELECT body FROM notes"), (std::vector<std::string>{"mine"}));
}

TEST_F(LinksTest, CopyStoresReportsALinkedStoreInsteadOfWritingThroughIt) {
  run_sql(store_file(), "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('backup');");
  // The backup is taken while the store is still a regular file; only the place it is copied back
  // to becomes a link.
  auto made = create_backup(store_file(), backups_, "notes", BackupKind::manual);
  ASSERT_EQ(outcome(made), "ok");
  const fs::path outside = root_ / "outside.sqlite";
  run_sql(outside, "CREATE TABLE secret(x);");
  const std::string outside_bytes = read_file(outside);
  remove_store_file(store_file());
  fs::create_symlink(outside, store_file());
  std::vector<std::string> failures;
  // The span borrows the single backup held by made, which must outlive the call. A store that
  // can't be written is reported through the callback, whose views are copied into strings to be
  // kept.
  copy_stores(data_, std::span(&**made, 1), [&](std::string_view store, std::string_view error) {
    failures.push_back(std::string(store) + ": " + std::string(error));
  });
  EXPECT_EQ(failures, (std::vector<std::string>{"notes: unable to open database file"}));
  EXPECT_EQ(read_file(outside), outside_bytes);
}

TEST_F(LinksTest, LevelsOfAnInstall) {
  add_migration("notes", "0001_init.sql", "CREATE TABLE notes(body TEXT);");
  StorePreparation report;
  ASSERT_EQ(outcome(migrate(report)), "ok");
  run_sql(store_file("plain"), "CREATE TABLE x(y);");
  auto m = manifest();
  m.stores.push_back({"files", studio_contract::StudioStoreKind::folder, std::nullopt});
  m.stores.push_back({"empty", studio_contract::StudioStoreKind::sqlite, std::nullopt});
  const std::vector<std::vector<std::string>> releases{{"gone", "plain"}, {"notes"}};
  auto levels = store_levels(data_, m, releases);
  ASSERT_EQ(outcome(levels), "ok");
  // Names from the manifest and the releases are merged: notes is in both but appears once, and
  // the folder store files is left out. A store with no file (empty, gone) has no level, while
  // plain exists without migration records and is at 0.
  EXPECT_EQ(*levels, (StoreLevels{{"empty", std::nullopt}, {"gone", std::nullopt}, {"notes", 1U}, {"plain", 0U}}));

  // The link points at a healthy store at level 1, yet the whole call fails: a link counts neither
  // as an absent store nor as its target.
  fs::create_symlink(store_file(), store_file("empty"));
  auto linked = store_levels(data_, m, releases);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, kStoreLevelCode);
}

}  // namespace
}  // namespace kovra::studio_stores::testing
