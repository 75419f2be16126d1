// Opening the state database: fresh, again, upgraded with a verified backup, and every refusal.

#include <sys/stat.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/store/backup.hpp"
#include "kovra/runtime/store/store.hpp"
#include "runtime/store_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;
using Phases = std::vector<std::string>;
using Migrations = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(StoreOpen, FreshDatabaseIsCreatedEncryptedAndConfigured) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  Recorder recorder;
  auto store = open_store(path, recorder.options());
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(recorder.phases, (Phases{"opening_store", "migrating_store"}));
  // A database that did not exist reports 0 as its previous version, so the step runs as {0, 21}.
  // The phases above hold no backup, since there is nothing yet to copy.
  EXPECT_EQ(recorder.migrations, (Migrations{{0, 21}}));

  auto locked = lock_for_test(*store);
  sqlite::Database& db = locked.connection();
  EXPECT_EQ(text_of(db, "SELECT value FROM metadata WHERE key = 'schema_version'"), "21");
  EXPECT_EQ(text_of(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text_of(db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(text_of(db, "PRAGMA secure_delete"), "1");
  EXPECT_EQ(text_of(db, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(text_of(db, "PRAGMA cipher_version"), "4.0.0 kovra");
  // Autocommit is on again only once the schema transaction has ended; a store handed out inside
  // it would leave later writes uncommitted.
  EXPECT_TRUE(db.autocommit());
  // Listed while the store is still open: SQLite normally removes the -wal and -shm files when the
  // last connection closes.
  EXPECT_EQ(kovra::testing::file_names(dir.path()),
            (std::vector<std::string>{"state.owner.lock", "state.sqlite", "state.sqlite-shm", "state.sqlite-wal"}));
  // An unencrypted database begins with the text "SQLite format 3", so other bytes at the start
  // show that even the header is encrypted.
  EXPECT_NE(read_file(path).substr(0, 6), "SQLite");
}

TEST(StoreOpen, DatabaseAtTheCurrentVersionRunsTheStepsWithoutPhaseOrBackup) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  make_database_at(path, SCHEMA_VERSION);
  Recorder recorder;
  auto store = open_store(path, recorder.options());
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(recorder.phases, (Phases{"opening_store"}));
  // The schema step runs on every successful open, here with equal versions {21, 21}, so it has to
  // tolerate a schema that is already in place. Only the migrating phase and the backup depend on
  // a version difference.
  EXPECT_EQ(recorder.migrations, (Migrations{{21, 21}}));
  EXPECT_TRUE(backups_in(dir.path()).empty());
  auto locked = lock_for_test(*store);
  EXPECT_EQ(text_of(locked.connection(), "SELECT count(*) FROM notes"), "20");
}

TEST(StoreOpen, EveryFileOfTheStoreIsTheOwnersAlone) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  // Whatever the process's file mode mask lets through.
  const mode_t mask = ::umask(0);
  {
    auto store = open_store(path);
    ASSERT_TRUE(store) << store.error().message;
    auto locked = lock_for_test(*store);
    exec_ok(locked.connection(), "INSERT INTO notes(body) VALUES('a note')");
    // A rollback journal exists only while a write transaction is open, so the transaction is left
    // open while the files are listed. Leaving WAL mode also removes the -wal and -shm files,
    // which is why the list below lacks them.
    exec_ok(locked.connection(), "PRAGMA journal_mode = DELETE; BEGIN; INSERT INTO notes(body) VALUES('b')");
    const auto files = kovra::testing::file_names(dir.path());
    EXPECT_EQ(files, (std::vector<std::string>{"state.owner.lock", "state.sqlite", "state.sqlite-journal"}));
    for (const auto& name : files) {
      struct stat info {};
      ASSERT_EQ(::stat((dir / name).c_str(), &info), 0) << name;
      // The mask 07777 drops the file type bits and keeps the permission, set-id and sticky bits.
      // With the process mask at 0, a file created with a wider mode would show it here.
      EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
    }
    // The rollback has to come first because SQLite cannot enter WAL mode inside a transaction.
    // The insert then makes SQLite create both WAL files anew, so their modes are those of fresh
    // files.
    exec_ok(locked.connection(), "ROLLBACK; PRAGMA journal_mode = WAL; INSERT INTO notes(body) VALUES('c')");
    for (const char* name : {"state.sqlite-wal", "state.sqlite-shm"}) {
      struct stat info {};
      ASSERT_EQ(::stat((dir / name).c_str(), &info), 0) << name;
      EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
    }
  }
  ::umask(mask);
}

TEST(StoreOpen, OlderDatabaseIsBackedUpVerifiedThenMigrated) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  make_database_at(path, 20);

  Recorder recorder;
  OpenOptions options = recorder.options();
  // Kept apart because options.migrate is replaced next; the wrapper calls this copy by reference,
  // and it outlives the open.
  const auto migrate = options.migrate;
  // The extra row tells the two databases apart: the backup must still count 20 notes, while the
  // upgraded store counts 21. A copy taken after the step would count 21 as well.
  options.migrate = [&](sqlite::Database& db, std::uint32_t previous, std::uint32_t target) -> Result<void> {
    KOVRA_TRY_VOID(migrate(db, previous, target));
    return db.exec("INSERT INTO notes(body) VALUES('added by the upgrade')");
  };
  auto store = open_store(path, std::move(options));
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(recorder.phases, (Phases{"opening_store", "backing_up", "verifying_backup", "migrating_store"}));
  EXPECT_EQ(recorder.migrations, (Migrations{{20, 21}}));

  const auto backups = backups_in(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  // The name carries the version being upgraded to, 21, not the 20 it holds. The fixed 4 and the
  // [89ab] digit are the marks of a random (version 4) UUID, which keeps the names of repeated
  // backups apart.
  EXPECT_TRUE(std::regex_match(
      backups[0],
      std::regex(R"(state\.before-v21-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.sqlite)")))
      << backups[0];
  const auto backup = dir / backups[0];
  struct stat info {};
  ASSERT_EQ(::stat(backup.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The note's text must not be readable in the raw bytes: the copy has to be encrypted like its
  // source.
  EXPECT_EQ(read_file(backup).find("note 1"), std::string::npos);

  // The copy opens under the same key, is sound, in rollback-journal mode, and holds the database
  // as it was before the upgrade.
  auto copy = sqlite::Database::open(backup.string());
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->key(key_text()));
  EXPECT_EQ(text_of(*copy, "PRAGMA integrity_check"), "ok");
  // In rollback-journal mode the backup is complete as one file, with no -wal file that would have
  // to travel with it.
  EXPECT_EQ(text_of(*copy, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(text_of(*copy, "SELECT value FROM metadata WHERE key = 'schema_version'"), "20");
  EXPECT_EQ(text_of(*copy, "SELECT count(*) FROM notes"), "20");
  ASSERT_TRUE(copy->close());

  auto locked = lock_for_test(*store);
  EXPECT_EQ(text_of(locked.connection(), "SELECT value FROM metadata WHERE key = 'schema_version'"), "21");
  EXPECT_EQ(text_of(locked.connection(), "SELECT count(*) FROM notes"), "21");
}

TEST(StoreOpen, MalformedKeysAreRefusedBeforeTouchingTheDisk) {
  TempDir dir;
  const std::string hex(kTestKey);
  // In order: one digit short, one digit too long, a last character that is not hexadecimal, an
  // empty key, and a blank in place of the last digit. The last one has the right length, so a
  // length check alone would accept it.
  for (const std::string& key :
       {hex.substr(1), hex + "a", hex.substr(0, 63) + "g", std::string(), hex.substr(0, 63) + " "}) {
    Recorder recorder;
    auto store = open_store(dir / "state.sqlite", recorder.options(), key);
    ASSERT_FALSE(store) << key;
    EXPECT_EQ(store.error().message, "Khóa dữ liệu không hợp lệ.");
    // The opening phase is announced before the key is checked, so a refused key still reports it.
    EXPECT_EQ(recorder.phases, (Phases{"opening_store"}));
  }
  // Not even the owner lock file may appear, so the key check has to come before the lock is
  // taken.
  EXPECT_TRUE(kovra::testing::file_names(dir.path()).empty());
  // Upper-case digits are hexadecimal too.
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a signed char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(open_store(dir / "state.sqlite", Recorder().options(), upper));
}

TEST(StoreOpen, ASecondOpenerOfTheFolderIsRefusedWhileTheFirstKeepsWorking) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  auto first = open_store(path);
  ASSERT_TRUE(first) << first.error().message;

  auto second = open_store(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Journal already owned by another runtime");

  // From another thread too: the lock belongs to the open file, not to the thread or process.
  std::thread([&] {
    auto third = open_store(path);
    EXPECT_FALSE(third);
  }).join();

  auto locked = lock_for_test(*first);
  exec_ok(locked.connection(), "INSERT INTO notes(body) VALUES('still working')");
  EXPECT_EQ(text_of(locked.connection(), "SELECT count(*) FROM notes"), "1");
}

TEST(StoreOpen, TheOwnerLockIsReleasedWhenTheStoreCloses) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  { ASSERT_TRUE(open_store(path)); }
  // A failed open releases it too.
  ASSERT_FALSE(open_store(path, Recorder().options(), kOtherKey));
  // This succeeds only if both the closed store and the failed open let go of the lock; either one
  // still holding it would refuse this opener.
  auto again = open_store(path);
  ASSERT_TRUE(again) << again.error().message;
  // The lock file stays behind after a close, so its presence alone does not mean that the folder
  // is owned.
  EXPECT_TRUE(std::filesystem::exists(dir / "state.owner.lock"));
}

TEST(StoreOpen, AWrongKeyFailsAndLeavesTheFileAsItWas) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  make_database_at(path, SCHEMA_VERSION);
  const std::string before = read_file(path);

  Recorder recorder;
  auto store = open_store(path, recorder.options(), kOtherKey);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code, "sqlite");
  // SQLite has no separate answer for a wrong key: the first page decrypts to bytes that are not a
  // database header, and this message is the result.
  EXPECT_EQ(store.error().message, "file is not a database");
  EXPECT_TRUE(recorder.migrations.empty());
  EXPECT_EQ(read_file(path), before);
  // Switching to WAL mode before the key has proved right could leave this file beside a database
  // that was never opened.
  EXPECT_FALSE(std::filesystem::exists(dir / "state.sqlite-wal"));
}

// Rewrites the stored schema version of a closed database.
void store_version_text(const std::filesystem::path& path, const std::string& text) {
  auto db = sqlite::Database::open(path.string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->key(key_text()));
  // The marker removes the row altogether, which differs from storing an empty text: a missing row
  // fails in the query, an empty one in the number parser.
  if (text == "<none>") {
    exec_ok(*db, "DELETE FROM metadata WHERE key = 'schema_version'");
  } else {
    // The text is bound as it is, so that signs and blanks such as "+0" or "21 " reach the stored
    // value unchanged.
    auto stmt = db->prepare("UPDATE metadata SET value = ?1 WHERE key = 'schema_version'");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, text));
    ASSERT_TRUE(stmt->run());
  }
  ASSERT_TRUE(db->close());
}

TEST(StoreOpen, StoredVersionsThatCannotBeOpened) {
  // Three kinds of refusal: numbers that parse but are out of range, text that is no 32-bit
  // unsigned number, and a missing row. 4294967295 still fits and counts as newer than 21, while
  // 4294967296 is one too large and fails in the parser. A stored 0, with or without a sign, gets
  // the same answer as a newer version.
  const struct {
    std::string stored;
    std::string message;
  } cases[] = {
      {"22", "Dữ liệu được tạo bởi phiên bản mới hơn. Cần cập nhật ứng dụng."},
      {"4294967295", "Dữ liệu được tạo bởi phiên bản mới hơn. Cần cập nhật ứng dụng."},
      {"0", "Dữ liệu được tạo bởi phiên bản mới hơn. Cần cập nhật ứng dụng."},
      {"+0", "Dữ liệu được tạo bởi phiên bản mới hơn. Cần cập nhật ứng dụng."},
      {"abc", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
      {"-1", "invalid digit found in string"},
      {" 21", "invalid digit found in string"},
      {"21 ", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"4294967296", "number too large to fit in target type"},
      {"<none>", "Query returned no rows"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "state.sqlite";
    make_database_at(path, SCHEMA_VERSION);
    store_version_text(path, c.stored);
    // Read after the version was rewritten, so the comparison below covers only what the refused
    // open did.
    const std::string before = read_file(path);
    Recorder recorder;
    auto store = open_store(path, recorder.options());
    ASSERT_FALSE(store) << c.stored;
    EXPECT_EQ(store.error().message, c.message) << c.stored;
    // The version is judged before any backup begins, so a refused database gets neither a copy
    // nor a migrating phase.
    EXPECT_EQ(recorder.phases, (Phases{"opening_store"})) << c.stored;
    EXPECT_TRUE(recorder.migrations.empty()) << c.stored;
    EXPECT_EQ(read_file(path), before) << c.stored;
  }
  // "+20" is version 20: an upgrade.
  TempDir dir;
  make_database_at(dir / "state.sqlite", SCHEMA_VERSION);
  store_version_text(dir / "state.sqlite", "+20");
  Recorder recorder;
  ASSERT_TRUE(open_store(dir / "state.sqlite", recorder.options()));
  EXPECT_EQ(recorder.migrations, (Migrations{{20, 21}}));
}

TEST(StoreOpen, AFailedSchemaStepLeavesTheDatabaseAsItWas) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  make_database_at(path, 20);
  Recorder recorder;
  OpenOptions options = recorder.options();
  options.migrate = [](sqlite::Database& db, std::uint32_t, std::uint32_t) -> Result<void> {
    // Both statements succeed before the step reports its error, so only a rollback by the opener
    // can undo them. Without it the reopened database would read version 21 and count 21 notes.
    KOVRA_TRY_VOID(db.exec("INSERT INTO notes(body) VALUES('half done'); UPDATE metadata SET value = '21'"));
    return Error::coded("data_migration_failed");
  };
  auto store = open_store(path, std::move(options));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code, "data_migration_failed");
  EXPECT_EQ(recorder.phases, (Phases{"opening_store", "backing_up", "verifying_backup", "migrating_store"}));

  Recorder again;
  // Opened with 20 as the target, equal to the stored version, so this open neither upgrades nor
  // takes a second backup. That keeps the count of one backup below attributable to the failed
  // open.
  auto reopened = open_store(path, again.options(20));
  ASSERT_TRUE(reopened) << reopened.error().message;
  auto locked = lock_for_test(*reopened);
  EXPECT_EQ(text_of(locked.connection(), "SELECT value FROM metadata WHERE key = 'schema_version'"), "20");
  EXPECT_EQ(text_of(locked.connection(), "SELECT count(*) FROM notes"), "20");
  // The backup taken by the failed open stays.
  EXPECT_EQ(backups_in(dir.path()).size(), 1u);
}

TEST(StoreOpen, StartUpRepairsRunAfterTheSchemaCommitted) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  {
    auto store = open_store(path);
    ASSERT_TRUE(store);
    auto locked = lock_for_test(*store);
    exec_ok(locked.connection(),
            "INSERT INTO skill_installs VALUES('a', 'fetching'), ('b', 'installed'), ('c', 'fetching')");
  }
  Recorder recorder;
  OpenOptions options = recorder.options();
  bool reconciled_after_commit = false;
  options.reconcile_skills = [&](sqlite::Database& db) -> Result<void> {
    // Autocommit is on only outside a transaction, so true here means that the schema step had
    // already committed when the hook ran.
    reconciled_after_commit = db.autocommit();
    return ok();
  };
  auto store = open_store(path, std::move(options));
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_TRUE(reconciled_after_commit);
  {
    auto locked = lock_for_test(*store);
    // Installs left at 'fetching' by the earlier run become 'interrupted' on the next open; the
    // finished one, b, keeps its status.
    EXPECT_EQ(text_of(locked.connection(), "SELECT group_concat(id || '=' || status, ',') FROM skill_installs"),
              "a=interrupted,b=installed,c=interrupted");
  }

  // A failing reconciliation fails the open; the committed schema stays.
  Recorder failing;
  OpenOptions fail = failing.options();
  fail.reconcile_skills = [](sqlite::Database&) -> Result<void> {
    return Error::coded("skill_unavailable");
  };
  // Assigning an error destroys the open store and so releases the owner lock. Otherwise the next
  // open would be refused for ownership and never reach the reconciliation. The lock on the
  // store's mutex has already ended with the block above.
  store = Error::coded("closed");
  auto refused = open_store(path, std::move(fail));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "skill_unavailable");
}

}  // namespace
}  // namespace kovra::runtime::store
