// Backup names, taking and pruning backups, listing them, and the daily rule.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "kovra/studio_stores/backups.hpp"
#include "store_fixture.hpp"

namespace kovra::studio_stores::testing {
namespace {

using BackupsTest = StoreTest;

TEST(BackupNames, OnlyStrictNamesAreBackups) {
  struct Case {
    std::string name;
    std::optional<std::string> kind;
    std::string created_at;
  };
  // Hex digits may be in either case, and a fraction of `.000` is left out of `created_at`. The
  // date must exist: 29 February 2024 passes, 30 February 2025 and hour 25 do not. Suffixes after
  // `.sqlite` and unknown kinds such as `weekly` are refused.
  const std::vector<Case> cases{
      {"20250314T101530.123Z-manual-3fa9c1.sqlite", "manual", "2025-03-14T10:15:30.123+00:00"},
      {"20250314T101530.123Z-manual-3FA9C1.sqlite", "manual", "2025-03-14T10:15:30.123+00:00"},
      {"20250314T101530.000Z-before-migration-00aa00.sqlite", "before-migration", "2025-03-14T10:15:30+00:00"},
      {"20250314T101530.999Z-before-restore-abcdef.sqlite", "before-restore", "2025-03-14T10:15:30.999+00:00"},
      {"20240229T000000.000Z-daily-abcdef.sqlite", "daily", "2024-02-29T00:00:00+00:00"},
      {"20250314T101530.123Z-weekly-3fa9c1.sqlite", std::nullopt, ""},
      {"20250314T101530123Z-manual-3fa9c1.sqlite", std::nullopt, ""},
      {"20250314T101530.123Z-manual-3fa9c.sqlite", std::nullopt, ""},
      {"20250314T101530.123Z-manual-3fa9cg.sqlite", std::nullopt, ""},
      {"20250314T101530.123Z-manual-3fa9c1.partial", std::nullopt, ""},
      {"20250314T101530.123Z-manual-3fa9c1.sqlite-journal", std::nullopt, ""},
      {"20250230T101530.123Z-manual-3fa9c1.sqlite", std::nullopt, ""},
      {"20250314T251530.123Z-manual-3fa9c1.sqlite", std::nullopt, ""},
      {"20250314X101530.123Z-manual-3fa9c1.sqlite", std::nullopt, ""},
      {"../x", std::nullopt, ""},
      {".sqlite", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_backup_name(c.name);
    ASSERT_EQ(parsed.has_value(), c.kind.has_value());
    // For a refused name there is nothing further to compare.
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *c.kind);
    EXPECT_EQ(parsed->created_at, c.created_at);
  }
  // Milliseconds are padded to three digits, so 7 becomes `007`. The fixed width makes the order
  // of the stamps as text their order in time.
  EXPECT_EQ(backup_stamp(std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + std::chrono::hours{10} +
                         std::chrono::minutes{15} + std::chrono::seconds{30} + std::chrono::milliseconds{7}),
            "20250314T101530.007Z");
}

TEST_F(BackupsTest, EleventhManualBackupPrunesTheOldestManualOnly) {
  run_sql(store_file(), "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('x');");
  // The daily and before-migration backups are made first and so are older than the manual ones.
  // Pruning by age alone, without regard to kind, would take them first and fail the checks below.
  auto daily = create_backup(store_file(), backups_, "notes", BackupKind::daily);
  ASSERT_EQ(outcome(daily), "ok");
  auto before_migration = create_backup(store_file(), backups_, "notes", BackupKind::before_migration);
  ASSERT_EQ(outcome(before_migration), "ok");
  std::vector<std::string> manual;
  // The limit is ten manual backups, so the eleventh call has to remove one.
  for (int i = 0; i < 11; ++i) {
    auto made = create_backup(store_file(), backups_, "notes", BackupKind::manual);
    ASSERT_EQ(outcome(made), "ok");
    // The result wraps an optional: an error means the backup failed, an empty value that there
    // was no store to copy.
    ASSERT_TRUE(made->has_value());
    manual.push_back((*made)->id);
    EXPECT_EQ((*made)->store, "notes");
    EXPECT_EQ((*made)->size, fs::file_size((*made)->path));
    // Names made here use lowercase hex, though the parser also accepts uppercase.
    EXPECT_TRUE(std::regex_match((*made)->id, std::regex(R"(^\d{8}T\d{6}\.\d{3}Z-manual-[0-9a-f]{6}\.sqlite$)")));
  }
  auto listed = list_backups(backups_);
  ASSERT_EQ(outcome(listed), "ok");
  std::set<std::string> ids;
  std::size_t manual_count = 0;
  for (const auto& b : *listed) {
    ids.insert(b.id);
    if (b.kind == "manual") ++manual_count;
  }
  EXPECT_EQ(manual_count, 10U);
  // `manual` is in order of creation, so its front is the one to go and its back the one just
  // made.
  EXPECT_FALSE(ids.contains(manual.front()));
  EXPECT_TRUE(ids.contains(manual.back()));
  EXPECT_TRUE(ids.contains((*daily)->id));
  EXPECT_TRUE(ids.contains((*before_migration)->id));
  EXPECT_EQ(fs::status(backups_ / "notes").permissions() & fs::perms::all, fs::perms::owner_all);
  // No partial file is left, and the copy is a whole database.
  for (const auto& entry : fs::directory_iterator(backups_ / "notes")) {
    EXPECT_NE(entry.path().extension(), ".partial");
  }
  // The list is newest first, so the front is a manual backup made last, opened here as a database
  // of its own.
  EXPECT_EQ(rows(listed->front().path, "SELECT body FROM notes"), (std::vector<std::string>{"x"}));
}

TEST_F(BackupsTest, MissingStoreGivesNoBackupAndMissingFolderListsNone) {
  // No store has been written in this test. That is a success with an empty value, so a Studio
  // that has not saved anything yet does not produce an error, and a backups folder that does not
  // exist reads as an empty list.
  auto made = create_backup(store_file(), backups_, "notes", BackupKind::manual);
  ASSERT_EQ(outcome(made), "ok");
  EXPECT_FALSE(made->has_value());
  auto listed = list_backups(backups_);
  ASSERT_EQ(outcome(listed), "ok");
  EXPECT_TRUE(listed->empty());
}

TEST_F(BackupsTest, ListingInterleavesStoresNewestFirstAndSkipsWhatIsNotABackup) {
  // These files are written within moments of each other, out of date order across the two stores,
  // so the expected order can come only from the stamps in their names.
  for (const char* name : {"20250101T000000.000Z-manual-aaaaaa.sqlite", "20250103T000000.000Z-daily-bbbbbb.sqlite"}) {
    write_file(backups_ / "notes" / name, "x");
  }
  // Two bytes here against one in the others, so the sizes show that each is read from its own
  // file.
  write_file(backups_ / "tasks" / "20250102T000000.000Z-manual-cccccc.sqlite", "yy");
  write_file(backups_ / "tasks" / "20250104T000000.000Z-manual-dddddd.partial", "x");
  // A folder and a link follow, both with valid backup names and stamps later than the rest.
  // Judged by name alone they would head the list, so the type of the entry has to be checked
  // without following the link.
  fs::create_directories(backups_ / "tasks" / "20250105T000000.000Z-manual-eeeeee.sqlite");
  fs::create_symlink(backups_ / "tasks" / "20250102T000000.000Z-manual-cccccc.sqlite",
                     backups_ / "tasks" / "20250106T000000.000Z-manual-ffffff.sqlite");
  write_file(backups_ / "stray-file", "x");
  auto listed = list_backups(backups_);
  ASSERT_EQ(outcome(listed), "ok");
  std::vector<std::string> seen;
  for (const auto& b : *listed) seen.push_back(b.store + "/" + b.id + "/" + std::to_string(b.size));
  EXPECT_EQ(seen, (std::vector<std::string>{"notes/20250103T000000.000Z-daily-bbbbbb.sqlite/1",
                                            "tasks/20250102T000000.000Z-manual-cccccc.sqlite/2",
                                            "notes/20250101T000000.000Z-manual-aaaaaa.sqlite/1"}));
  // The JSON gives the kind as `reason` and leaves the path out.
  EXPECT_EQ(json::to_string(listed->front().to_json()),
            R"({"store":"notes","id":"20250103T000000.000Z-daily-bbbbbb.sqlite","reason":"daily",)"
            R"("created_at":"2025-01-03T00:00:00+00:00","size":1})");
}

// A backup that fails removes its partial file; the start-up sweep removes what a crash left, and
// nothing else.
TEST_F(BackupsTest, PartialFilesGoWhenABackupFailsAndTheSweepTakesOnlyTheirForm) {
  write_file(store_file(), std::string(4096, 'x'));  // not a database: the copy fails
  EXPECT_NE(outcome(create_backup(store_file(), backups_, "notes", BackupKind::manual)), "ok");
  // The store's folder is created before the copy starts and stays after the failure; only the
  // partial file is taken away.
  ASSERT_TRUE(fs::is_directory(backups_ / "notes"));
  EXPECT_TRUE(fs::is_empty(backups_ / "notes"));

  // Two endings count, `.partial` and `.partial-journal`, and what comes before them must be a
  // strict backup name. So `weekly`, `notes.partial` and `.partial-wal` stay, as do a finished
  // backup and its journal.
  const std::vector<std::pair<std::string, bool>> names{
      {"20250101T000000.000Z-manual-aaaaaa.partial", true},
      {"20250101T000000.000Z-before-restore-bbbbbb.partial-journal", true},
      {"20250101T000000.000Z-daily-cccccc.sqlite", false},
      {"20250101T000000.000Z-daily-cccccc.sqlite-journal", false},
      {"20250101T000000.000Z-weekly-dddddd.partial", false},
      {"20250101T000000.000Z-manual-eeeeee.partial-wal", false},
      {"notes.partial", false},
      {"x.partial-journal", false},
  };
  for (const auto& [name, partial] : names) {
    EXPECT_EQ(is_partial_backup_name(name), partial) << name;
    write_file(backups_ / "tasks" / name, "x");
  }
  // The name is a valid partial one, but it lies directly in the backups folder. The sweep looks
  // inside the store folders, so this file must survive.
  write_file(backups_ / "20250101T000000.000Z-manual-ffffff.partial", "not in a store folder");
  remove_partial_backups(backups_);
  for (const auto& [name, partial] : names) EXPECT_EQ(fs::exists(backups_ / "tasks" / name), !partial) << name;
  EXPECT_TRUE(fs::exists(backups_ / "20250101T000000.000Z-manual-ffffff.partial"));
}

// A writer that died inside its transaction, after some of its pages reached the file, leaves a
// hot journal that a read-only connection cannot roll back; the backup rolls it back first and
// copies the store as it was before that transaction.
TEST_F(BackupsTest, AStoreWhoseWriterDiedMidTransactionIsBackedUpAsItWasBefore) {
  run_sql(store_file(), "CREATE TABLE notes(body BLOB); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c "
                        "WHERE x<200) INSERT INTO notes SELECT 'kept' FROM c;");
  // A child process is used because its death has to leave the transaction open. Closing the
  // connection in this process would roll it back and remove the journal.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(store_file().c_str(), &db) != SQLITE_OK) ::_exit(1);
    // 200 rows of 4000 bytes are far more than a cache of one page holds, so SQLite has to write
    // changed pages to the file before any commit. Without that the file would still be intact,
    // and a plain copy would pass too.
    sqlite3_exec(db, "PRAGMA cache_size=1; BEGIN; UPDATE notes SET body=randomblob(4000);", nullptr, nullptr, nullptr);
    ::_exit(0);  // no rollback, no close: the journal stays hot
  }
  int status = 0;
  // Once the child is gone its file locks are released. SQLite treats a journal as hot only when
  // no writer still holds its lock, so the wait must come before the backup.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checks the premise: without a journal the rest would pass and prove nothing.
  ASSERT_TRUE(fs::exists(store_file().string() + "-journal"));

  auto made = create_backup(store_file(), backups_, "notes", BackupKind::manual);
  ASSERT_EQ(outcome(made), "ok");
  ASSERT_TRUE(made->has_value());
  // Grouping by `body` gives one row only if all 200 texts are the old ones; a single random blob
  // left over would add a group. The store is queried as well, since the rollback happens in it
  // and not just in the copy.
  EXPECT_EQ(rows((*made)->path, "SELECT body, count(*) FROM notes GROUP BY body"),
            (std::vector<std::string>{"kept|200"}));
  EXPECT_EQ(rows(store_file(), "SELECT body, count(*) FROM notes GROUP BY body"),
            (std::vector<std::string>{"kept|200"}));
}

TEST_F(BackupsTest, DailyBackupFollowsTheNewestFileTimeOfAnyKind) {
  run_sql(store_file(), "CREATE TABLE notes(body TEXT);");
  const auto now = std::chrono::system_clock::now();
  // Only `notes` can get a backup: `absent` has no file behind it, and `files` is a folder store,
  // not a SQLite one.
  const std::vector<studio_contract::StudioStore> stores{
      {"notes", studio_contract::StudioStoreKind::sqlite, std::nullopt},
      {"absent", studio_contract::StudioStoreKind::sqlite, std::nullopt},
      {"files", studio_contract::StudioStoreKind::folder, std::nullopt}};
  auto made = create_backup(store_file(), backups_, "notes", BackupKind::manual);
  ASSERT_EQ(outcome(made), "ok");
  auto count_daily = [&] {
    std::size_t n = 0;
    for (const auto& b : std::vector<StoreBackup>(list_backups(backups_).value())) n += b.kind == "daily";
    return n;
  };
  // Moves the file time of the backups made so far; a negative age puts it in the future. The
  // `ASSERT_EQ` inside leaves only the lambda, so after a failure there the test itself goes on.
  auto set_age = [&](std::chrono::seconds age) {
    const auto at = std::chrono::system_clock::to_time_t(now - age);
    for (const auto& b : std::vector<StoreBackup>(list_backups(backups_).value())) {
      const struct timespec times[2] = {{at, 0}, {at, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, b.path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
  };
  // The only backup is a manual one, an hour old. It still puts off the daily one, so the rule
  // looks at the newest file whatever its kind.
  set_age(std::chrono::hours(1));
  ASSERT_EQ(outcome(daily_backups(stores, data_, backups_, now)), "ok");
  EXPECT_EQ(count_daily(), 0U);
  set_age(-std::chrono::hours(48));  // a file time in the future also means "not due"
  ASSERT_EQ(outcome(daily_backups(stores, data_, backups_, now)), "ok");
  EXPECT_EQ(count_daily(), 0U);
  // The same backup is now over a day old by file time, although the stamp in its name is fresh.
  // One daily backup is due, so the file time decides and not the name.
  set_age(std::chrono::hours(25));
  ASSERT_EQ(outcome(daily_backups(stores, data_, backups_, now)), "ok");
  EXPECT_EQ(count_daily(), 1U);
  // A store with no file must not leave an empty backup folder behind.
  EXPECT_FALSE(fs::exists(backups_ / "absent"));
}

}  // namespace
}  // namespace kovra::studio_stores::testing
