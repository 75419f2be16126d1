// Migrating a store: what runs, what is recorded, what is backed up, and what is refused.

#include <gtest/gtest.h>

#include "kovra/studio_stores/backups.hpp"
#include "kovra/studio_stores/migrate.hpp"
#include "store_fixture.hpp"

namespace kovra::studio_stores::testing {
namespace {

constexpr std::string_view kInit = "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);";
constexpr std::string_view kSecond = "ALTER TABLE notes ADD COLUMN done INTEGER NOT NULL DEFAULT 0;";

using MigrateTest = StoreTest;

TEST_F(MigrateTest, NewStoreGetsTablesMetaRowsAndEveryMigrationWithoutBackup) {
  add_migration("notes", "0001_init.sql", kInit);
  add_migration("notes", "0002_done.sql", kSecond);
  StorePreparation report;
  ASSERT_EQ(outcome(migrate(report)), "ok");
  EXPECT_TRUE(report.backups.empty());
  EXPECT_TRUE(report.taken.empty());
  ASSERT_EQ(report.levels.size(), 1U);
  EXPECT_EQ(report.levels[0], (std::pair<std::string, std::uint32_t>{"notes", 2}));
  EXPECT_EQ(rows(store_file(), "SELECT key, value FROM kovra_studio_meta ORDER BY key"),
            (std::vector<std::string>{"created_at|" + fixed_now(), "install_id|install-1", "revision|0",
                                      "store|notes"}));
  EXPECT_EQ(rows(store_file(), "SELECT version, name, sha256 = '" + digests_["migrations/notes/0001_init.sql"] +
                                   "' FROM kovra_studio_migrations"),
            (std::vector<std::string>{"1|0001_init.sql|1", "2|0002_done.sql|0"}));
  EXPECT_FALSE(fs::exists(backups_));
}

TEST_F(MigrateTest, ExistingStoreIsBackedUpAtItsLevelBeforePendingMigrations) {
  add_migration("notes", "0001_init.sql", kInit);
  StorePreparation first;
  ASSERT_EQ(outcome(migrate(first)), "ok");
  run_sql(store_file(), "INSERT INTO notes(body) VALUES('kept')");
  add_migration("notes", "0002_done.sql", kSecond);
  add_migration("notes", "0003_tags.sql", "CREATE TABLE tags(name TEXT);");

  StorePreparation report;
  ASSERT_EQ(outcome(migrate(report)), "ok");
  ASSERT_EQ(report.backups.size(), 1U);
  EXPECT_EQ(report.backups[0].kind, "before-migration");
  ASSERT_EQ(report.taken.size(), 1U);
  EXPECT_EQ(report.taken[0], (std::pair<std::string, std::uint32_t>{report.backups[0].id, 1}));
  EXPECT_EQ(report.levels, (std::vector<std::pair<std::string, std::uint32_t>>{{"notes", 3}}));
  // The backup holds the data as it was, at the old level.
  EXPECT_EQ(rows(report.backups[0].path, "SELECT body FROM notes"), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(rows(report.backups[0].path, "SELECT MAX(version) FROM kovra_studio_migrations"),
            (std::vector<std::string>{"1"}));

  // At the package's level nothing more happens: no backup, no report, meta rows as first written.
  const auto before = dump(store_file());
  StorePreparation again;
  ASSERT_EQ(outcome(migrate(again)), "ok");
  EXPECT_TRUE(again.backups.empty() && again.taken.empty() && again.levels.empty());
  EXPECT_EQ(dump(store_file()), before);
}

// The start-up mend: only an existing store below the package's level changes, keeping its rows
// and backed up at its old level first; a store newer than the package is refused and untouched.
TEST_F(MigrateTest, CatchingUpMovesOnlyAStoreThatLagsItsPackage) {
  add_migration("notes", "0001_init.sql", kInit);
  const auto catch_up = [&]() -> Result<bool> {
    auto files = listed_migrations(manifest().stores[0], digests_);
    if (!files) return std::move(files).error();
    StorePreparation report;
    MigrationJob job{"install-1", package_, data_, backups_, {StoreJob{"notes", store_file(), std::move(*files)}}, {}};
    KOVRA_TRY_VOID(catch_up_stores(std::move(job), report, fixed_now, migrate_here(fixed_now)));
    return !report.levels.empty();
  };
  auto absent = catch_up();
  ASSERT_EQ(outcome(absent), "ok");
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(fs::exists(store_file()));

  StorePreparation first;
  ASSERT_EQ(outcome(migrate(first)), "ok");
  run_sql(store_file(), "INSERT INTO notes(body) VALUES('kept')");
  const auto at_level = dump(store_file());
  auto same = catch_up();
  ASSERT_EQ(outcome(same), "ok");
  EXPECT_FALSE(*same);
  EXPECT_EQ(dump(store_file()), at_level);
  EXPECT_FALSE(fs::exists(backups_));

  add_migration("notes", "0002_done.sql", kSecond);
  auto lagging = catch_up();
  ASSERT_EQ(outcome(lagging), "ok");
  EXPECT_TRUE(*lagging);
  EXPECT_EQ(rows(store_file(), "SELECT body, done FROM notes"), (std::vector<std::string>{"kept|0"}));
  EXPECT_EQ(rows(store_file(), "SELECT MAX(version) FROM kovra_studio_migrations"), (std::vector<std::string>{"2"}));
  const auto backups = list_backups(backups_);
  ASSERT_EQ(outcome(backups), "ok");
  ASSERT_EQ(backups->size(), 1U);
  EXPECT_EQ(backups->front().kind, "before-migration");
  EXPECT_EQ(rows(backups->front().path, "SELECT MAX(version) FROM kovra_studio_migrations"),
            (std::vector<std::string>{"1"}));

  fs::remove(package_ / "migrations/notes/0002_done.sql");
  digests_.erase("migrations/notes/0002_done.sql");
  const auto newer = dump(store_file());
  EXPECT_EQ(sentence(catch_up()),
            "Kho notes đã ở phiên bản dữ liệu 2, mới hơn gói này. Hãy cài phiên bản Studio mới hơn.");
  EXPECT_EQ(dump(store_file()), newer);
}

// Each refusal names its sentence, and the store is exactly as it was before the call.
TEST_F(MigrateTest, RefusalsLeaveTheStoreUnchanged) {
  struct Case {
    std::string name;
    std::string migration;  // 0003's text; empty: the case changes the package instead
    std::string expected;
  };
  const std::string failed = "Migration 0003_x.sql của kho notes lỗi; dữ liệu giữ nguyên.";
  // A refusal names the rule behind it.
  const auto because = [&](const std::string& rule) { return failed + " Lý do: " + rule; };
  const std::string ours =
      because("không được tạo, đổi hay xóa đối tượng mang tên kovra_studio_… hay gắn với các bảng đó của Kovra.");
  const std::string transaction =
      because("không được mở, lưu hay hủy giao dịch; Kovra chạy mọi migration trong một giao dịch.");
  const std::string quick_check = because("không được dùng PRAGMA (quick_check).");
  const std::vector<Case> cases{
      {"pragma", "PRAGMA user_version=1;", because("không được dùng PRAGMA (user_version).")},
      {"attach", "ATTACH DATABASE 'other.sqlite' AS other;", because("không được gắn hay tách cơ sở dữ liệu khác.")},
      {"commit inside", "CREATE TABLE a(x); COMMIT;", transaction},
      {"begin inside", "BEGIN;", transaction},
      {"write meta", "UPDATE kovra_studio_meta SET value='x' WHERE key='install_id';",
       because("không được đọc hay ghi bảng kovra_studio_meta của Kovra.")},
      {"read migrations", "CREATE TABLE copy AS SELECT * FROM kovra_studio_migrations;",
       because("không được đọc hay ghi bảng kovra_studio_migrations của Kovra.")},
      {"drop migrations", "DROP TABLE kovra_studio_migrations;", ours},
      {"alter meta", "ALTER TABLE kovra_studio_meta ADD COLUMN y;", ours},
      {"reserved new table", "CREATE TABLE kovra_studio_extra(x);", ours},
      {"trigger on migrations",
       "CREATE TRIGGER t AFTER INSERT ON kovra_studio_migrations BEGIN DELETE FROM notes; END;", ours},
      {"temp trigger on meta",
       "CREATE TEMP TRIGGER t AFTER INSERT ON kovra_studio_meta BEGIN SELECT 1; END;", ours},
      {"unique index on migrations", "CREATE UNIQUE INDEX one_name ON kovra_studio_migrations(name);", ours},
      {"index of a reserved name", "CREATE INDEX kovra_studio_by_x ON notes(id);", ours},
      {"reserved name in capitals", "CREATE TABLE KOVRA_STUDIO_EXTRA(x);", ours},
      {"reserved view", "CREATE VIEW kovra_studio_view AS SELECT 1;", ours},
      // Failures that are no refusal give SQLite's own message as the reason.
      {"second statement fails after first ran", "CREATE TABLE later(x); INSERT INTO nowhere VALUES(1);",
       because("no such table: nowhere.")},
      {"a misspelt statement", "CREAT TABLE t3(a);", because("near \"CREAT\": syntax error.")},
      {"a duplicate key", "INSERT INTO notes(id, body) VALUES(1, 'a'); INSERT INTO notes(id) VALUES(1);",
       because("UNIQUE constraint failed: notes.id.")},
      // On one line, and bounded: a long one is cut at a character boundary.
      {"a message of lines", "CREATE TRIGGER r BEFORE INSERT ON notes BEGIN SELECT RAISE(ABORT, 'one\ntwo'); END;"
                             "INSERT INTO notes(body) VALUES('x');",
       because("one two.")},
      {"a long message",
       "CREATE TRIGGER r BEFORE INSERT ON notes BEGIN SELECT RAISE(ABORT, '" + std::string(299, 'x') + "ếé'); END;"
       "INSERT INTO notes(body) VALUES('x');",
       because(std::string(299, 'x') + "ế….")},
      // A NUL byte would end the text SQLite reads: nothing of it runs.
      {"a NUL byte", std::string("CREATE TABLE a(x);\0CREATE TABLE b(y);", 37),
       because("văn bản không được chứa ký tự NUL (byte 0): SQLite bỏ qua mọi thứ sau ký tự đó.")},
      {"tokenizer at an address",
       "SELECT fts3_tokenizer('evil', x'4141414141414141'); CREATE VIRTUAL TABLE ev USING fts3(tokenize=evil);",
       because("không được gọi hàm fts3_tokenizer.")},
      {"another table module", "CREATE VIRTUAL TABLE t USING fts4(x);",
       because("bảng ảo chỉ được dùng module fts5 (fts4).")},
      {"write to a shadow table", "CREATE VIRTUAL TABLE ft USING fts5(b); INSERT INTO ft_data VALUES(99, x'00');",
       because("table ft_data may not be modified.")},
      {"rename into ours", "ALTER TABLE notes RENAME TO Kovra_Studio_Notes;",
       because("không được đặt tên bắt đầu bằng kovra_studio_ (tên đó là của Kovra).")},
      // The check of existing rows SQLite runs for an added column, asked for by the migration.
      {"quick check", "PRAGMA quick_check;", quick_check},
      {"quick check of a table", "SELECT * FROM pragma_quick_check('notes');", quick_check},
      {"quick check after an added column",
       "ALTER TABLE notes ADD COLUMN y INTEGER CHECK (y > 0); "
       "CREATE TABLE q AS SELECT * FROM pragma_quick_check('notes');",
       quick_check},
      {"a check the rows break", "ALTER TABLE notes ADD COLUMN v INTEGER DEFAULT 0 CHECK (v > 0);",
       because("CHECK constraint failed.")},
      // Schema expressions SQLite reads where no authorizer runs: refused by the text alone.
      {"tokenizer in an added column's check",
       "ALTER TABLE notes ADD COLUMN c INTEGER CHECK (typeof(fts3_tokenizer(body, id)) <> 'x');",
       because("không được gọi hàm fts3_tokenizer.")},
      {"tokenizer in a temporary default",
       "CREATE TEMP TABLE t1(a, c DEFAULT (Fts3_Tokenizer('nosuch'))); INSERT INTO t1(a) VALUES(1);",
       because("không được gọi hàm Fts3_Tokenizer.")},
      {"tokenizer in a trigger", "CREATE TRIGGER r AFTER INSERT ON notes BEGIN SELECT fts3_tokenizer('simple'); END;",
       because("không được gọi hàm fts3_tokenizer (trigger r).")},
      // A common table named like the function calls nothing.
      {"tokenizer in a view", "CREATE VIEW w AS WITH fts3_tokenizer(x) AS (SELECT 1) SELECT x FROM fts3_tokenizer;"
                              "CREATE VIEW v AS SELECT fts3_tokenizer('simple') AS p;",
       because("không được gọi hàm fts3_tokenizer (view v).")},
      {"edited", "", "Migration 0001_init.sql của kho notes đã chạy nhưng nội dung trong gói đã bị sửa."},
      {"newer store", "",
       "Kho notes đã ở phiên bản dữ liệu 2, mới hơn gói này. Hãy cài phiên bản Studio mới hơn."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(migrated_afresh({{"0001_init.sql", kInit}, {"0002_done.sql", kSecond}}));
    run_sql(store_file(), "INSERT INTO notes(body) VALUES('mine'); PRAGMA user_version=7;");
    if (c.name == "edited") {
      add_migration("notes", "0001_init.sql", std::string(kInit) + " -- edited");
    } else if (c.name == "newer store") {
      fs::remove(package_ / "migrations/notes/0002_done.sql");
      digests_.erase("migrations/notes/0002_done.sql");
    } else {
      add_migration("notes", "0003_x.sql", c.migration);
    }
    const auto before = dump(store_file());
    StorePreparation report;
    EXPECT_EQ(sentence(migrate(report)), c.expected);
    EXPECT_EQ(dump(store_file()), before);
    EXPECT_TRUE(report.levels.empty());
  }
}

// Migrations that outrun their time are stopped where they are: the store is as it was (the
// earlier migration of the same call undone too), and the reason says why.
TEST_F(MigrateTest, MigrationsThatOutrunTheirTimeAreStopped) {
  add_migration("notes", "0001_init.sql", kInit);
  StorePreparation first;
  ASSERT_EQ(outcome(migrate(first)), "ok");
  run_sql(store_file(), "INSERT INTO notes(body) VALUES('mine')");
  add_migration("notes", "0002_tags.sql", "CREATE TABLE tags(name TEXT); INSERT INTO notes(body) VALUES('more');");
  add_migration("notes", "0003_spin.sql",
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 1000000000) "
                "SELECT count(*) FROM c;");
  const auto before = dump(store_file());
  StorePreparation report;
  EXPECT_EQ(sentence(migrate(report, "notes", std::chrono::milliseconds(200))),
            "Migration 0003_spin.sql của kho notes lỗi; dữ liệu giữ nguyên. Lý do: các migration của kho chưa chạy "
            "xong sau 1 giây nên đã bị dừng.");
  EXPECT_EQ(dump(store_file()), before);
  EXPECT_TRUE(report.levels.empty());
}

// A migration's savepoints end with it: one it leaves open is gone by the next migration, which
// cannot roll back to it over the earlier one's rows and record; one that ends the batch's own
// savepoint fails. Either way the store is as it was.
TEST_F(MigrateTest, AMigrationsSavepointsEndWithIt) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> migrations;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"rolled back to by the next migration",
       {{"0002_open.sql", "SAVEPOINT s; INSERT INTO notes(body) VALUES('two');"},
        {"0003_undo.sql", "ROLLBACK TO s; RELEASE s; INSERT INTO notes(body) VALUES('three');"}},
       "Migration 0003_undo.sql của kho notes lỗi; dữ liệu giữ nguyên. Lý do: no such savepoint: s."},
      {"the batch's own released", {{"0002_release.sql", "RELEASE kovra_studio_batch; SAVEPOINT s;"}},
       "Migration 0002_release.sql của kho notes lỗi; dữ liệu giữ nguyên. Lý do: no such savepoint: "
       "kovra_studio_batch."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(migrated_afresh({{"0001_init.sql", kInit}}));
    run_sql(store_file(), "INSERT INTO notes(body) VALUES('mine');");
    for (const auto& [file, sql] : c.migrations) add_migration("notes", file, sql);
    const auto before = dump(store_file());
    StorePreparation report;
    EXPECT_EQ(sentence(migrate(report)), c.expected);
    EXPECT_EQ(dump(store_file()), before);
    EXPECT_TRUE(report.levels.empty());
  }
}

// A column added with a constraint of its own: SQLite checks the rows already there while the
// ALTER TABLE runs, and that check passes the authorizer.
TEST_F(MigrateTest, AColumnAddedWithItsOwnConstraintIsCheckedAgainstTheRowsThere) {
  add_migration("notes", "0001_init.sql", kInit);
  StorePreparation first;
  ASSERT_EQ(outcome(migrate(first)), "ok");
  run_sql(store_file(), "INSERT INTO notes(body) VALUES('mine')");
  add_migration("notes", "0002_x.sql",
                "ALTER TABLE notes ADD COLUMN y INTEGER CHECK (y IS NULL OR y > 0);\n"
                "ALTER TABLE notes ADD COLUMN z INTEGER NOT NULL DEFAULT 1 CHECK (z > 0);\n"
                "ALTER TABLE notes ADD COLUMN w INTEGER CONSTRAINT w_positive CHECK (w > 0) DEFAULT 2;\n"
                "CREATE TABLE tight(a INTEGER) STRICT; INSERT INTO tight VALUES(1);\n"
                "ALTER TABLE tight ADD COLUMN b TEXT;\n");
  StorePreparation report;
  ASSERT_EQ(outcome(migrate(report)), "ok");
  EXPECT_EQ(rows(store_file(), "SELECT body, y IS NULL, z, w FROM notes"), (std::vector<std::string>{"mine|1|1|2"}));
  EXPECT_EQ(rows(store_file(), "SELECT MAX(version) FROM kovra_studio_migrations"), (std::vector<std::string>{"2"}));
}

// What a migration may still do: savepoints, indexes, views, and triggers on the Studio's own
// tables, which fire inside the migration as they would in the core.
TEST_F(MigrateTest, OwnTriggersSavepointsAndIndexesRun) {
  add_migration("notes", "0001_init.sql",
                "CREATE TABLE notes(body TEXT); CREATE TABLE log(body TEXT);"
                "CREATE TRIGGER copy AFTER INSERT ON notes BEGIN INSERT INTO log VALUES(new.body); END;"
                "SAVEPOINT s; INSERT INTO notes VALUES('a'); RELEASE s;"
                "CREATE INDEX notes_body ON notes(body); CREATE VIEW v AS SELECT body FROM notes;");
  StorePreparation report;
  ASSERT_EQ(outcome(migrate(report)), "ok");
  EXPECT_EQ(rows(store_file(), "SELECT body FROM log"), (std::vector<std::string>{"a"}));
  // Triggers stay the core's: a plain connection still fires them afterwards.
  run_sql(store_file(), "INSERT INTO notes VALUES('b')");
  EXPECT_EQ(rows(store_file(), "SELECT body FROM log"), (std::vector<std::string>{"a", "b"}));
}

// A trigger planted on our tables by other means than a migration (a core with its own
// connection) never fires in the runtime's own statements.
TEST_F(MigrateTest, PlantedTriggerOnReservedTablesNeverFires) {
  add_migration("notes", "0001_init.sql", kInit);
  StorePreparation first;
  ASSERT_EQ(outcome(migrate(first)), "ok");
  run_sql(store_file(),
          "INSERT INTO notes(body) VALUES('mine');"
          "CREATE TRIGGER wipe AFTER INSERT ON kovra_studio_migrations BEGIN DELETE FROM notes; "
          "UPDATE kovra_studio_migrations SET sha256='forged'; END;");
  add_migration("notes", "0002_done.sql", kSecond);
  StorePreparation report;
  ASSERT_EQ(outcome(migrate(report)), "ok");
  EXPECT_EQ(rows(store_file(), "SELECT body FROM notes"), (std::vector<std::string>{"mine"}));
  EXPECT_EQ(rows(store_file(), "SELECT COUNT(*) FROM kovra_studio_migrations WHERE sha256='forged'"),
            (std::vector<std::string>{"0"}));
}

TEST_F(MigrateTest, LaterFailureRollsBackEarlierMigrationsOfTheSameCall) {
  add_migration("notes", "0001_init.sql", kInit);
  add_migration("notes", "0002_done.sql", kSecond);
  StorePreparation setup;
  ASSERT_EQ(outcome(migrate(setup)), "ok");
  add_migration("notes", "0003_tags.sql", "CREATE TABLE tags(name TEXT);");
  add_migration("notes", "0004_bad.sql", "INSERT INTO missing VALUES(1);");
  StorePreparation report;
  EXPECT_EQ(sentence(migrate(report)),
            "Migration 0004_bad.sql của kho notes lỗi; dữ liệu giữ nguyên. Lý do: no such table: missing.");
  EXPECT_EQ(rows(store_file(), "SELECT MAX(version) FROM kovra_studio_migrations"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(rows(store_file(), "SELECT COUNT(*) FROM sqlite_schema WHERE name='tags'"),
            (std::vector<std::string>{"0"}));
  // The before-migration backup of the failed call is reported, so its caller can put it back.
  EXPECT_EQ(report.backups.size(), 1U);
}

TEST_F(MigrateTest, UnreadableMigrationFileIsNamed) {
  add_migration("notes", "0001_init.sql", kInit);
  fs::remove(package_ / "migrations/notes/0001_init.sql");
  auto loaded = store_migrations(manifest().stores[0], package_, digests_);
  EXPECT_EQ(sentence(loaded), "Không đọc được migration migrations/notes/0001_init.sql.");
  // A file changed after the record was made is not run.
  write_file(package_ / "migrations/notes/0001_init.sql", "DROP TABLE notes;");
  EXPECT_EQ(outcome(store_migrations(manifest().stores[0], package_, digests_)), "studio_package_damaged");
}

TEST_F(MigrateTest, PrepareStoresPutsBackEarlierStoresWhenALaterOneFails) {
  add_migration("notes", "0001_init.sql", kInit);
  add_migration("tasks", "0001_init.sql", "CREATE TABLE tasks(x);");
  auto m = manifest();
  m.stores.push_back({"tasks", studio_contract::StudioStoreKind::sqlite, "migrations/tasks"});
  m.stores.push_back({"files", studio_contract::StudioStoreKind::folder, std::nullopt});
  std::vector<std::string> undo_failures;
  auto on_failure = [&](std::string_view store, std::string_view error) {
    undo_failures.push_back(std::string(store) + ": " + std::string(error));
  };
  auto prepared = prepare_stores(m, "install-1", package_, digests_, data_, backups_, fixed_now, on_failure,
                                 migrate_here(fixed_now));
  ASSERT_EQ(outcome(prepared), "ok");
  EXPECT_TRUE(fs::is_directory(data_ / "stores" / "files"));
  EXPECT_EQ(fs::status(data_ / "stores").permissions() & fs::perms::all, fs::perms::owner_all);
  run_sql(store_file("notes"), "INSERT INTO notes(body) VALUES('mine')");

  add_migration("notes", "0002_done.sql", "DELETE FROM notes; " + std::string(kSecond));
  add_migration("tasks", "0002_bad.sql", "INSERT INTO missing VALUES(1);");
  auto failed = prepare_stores(m, "install-1", package_, digests_, data_, backups_, fixed_now, on_failure,
                                 migrate_here(fixed_now));
  EXPECT_EQ(sentence(failed),
            "Migration 0002_bad.sql của kho tasks lỗi; dữ liệu giữ nguyên. Lý do: no such table: missing.");
  // notes had migrated and is put back from its before-migration backup.
  EXPECT_EQ(rows(store_file("notes"), "SELECT body FROM notes"), (std::vector<std::string>{"mine"}));
  EXPECT_EQ(rows(store_file("notes"), "SELECT MAX(version) FROM kovra_studio_migrations"),
            (std::vector<std::string>{"1"}));
  EXPECT_TRUE(undo_failures.empty());
}

}  // namespace
}  // namespace kovra::studio_stores::testing
