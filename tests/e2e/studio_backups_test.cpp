// Store backups over stdio against the real program: an install's SQLite store is backed up on
// request (ten kept, newest first), listed, and put back with the two change events; a name the
// listing does not hold, whether made up, climbing out of the folder or a link planted among the
// backups, restores nothing.
//
// The install is laid out as the install commit leaves one: the registry row in the state
// database (written while the program is stopped), the unpacked package under packages/<digest>
// and the store prepared from the package's migrations.

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/project_wire.hpp"
#include "e2e/runtime_process.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/base/sqlite_bind.hpp"
#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_package/parsing.hpp"
#include "kovra/studio_stores/migrate.hpp"
#include "kovra/studio_stores/migration_job.hpp"
#include "kovra/studio_stores/store_files.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;

constexpr std::string_view kBackupInstall = "6f1c2a4e-0b7d-4c8e-9a31-2d5e7f9b0c14";
const std::regex kManualName(R"(^\d{8}T\d{6}\.\d{3}Z-manual-[0-9a-f]{6}\.sqlite$)");

std::string backup_demo_manifest() {
  return R"({"contract":1,"id":"com.example.demo","name":{"en":"Demo","vi":"Demo"},"version":"1.0.0",)"
         R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
         R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core",)"
         R"("stores":[{"key":"notes","kind":"sqlite","migrations":"migrations/notes"}]})";
}

// Runs SQL on a store with Debian's sqlite3 program, as a Studio core writes its own data.
std::string sqlite3_cli(const fs::path& store, const std::string& sql) {
  return shell_output("sqlite3 '" + store.string() + "' \"" + sql + "\"");
}

class StudioBackupsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      ProjectWire first(data.path());
      ASSERT_TRUE(first.initialised()) << json::to_string(first.init_reply);
    }
    install_demo();
  }

  fs::path install_dir() const { return data.path() / "studios" / std::string(kBackupInstall); }
  fs::path store() const { return install_dir() / "data" / "stores" / "notes.sqlite"; }
  fs::path backups() const { return install_dir() / "backups"; }

  void install_demo() {
    auto files = ts::minimal_studio(backup_demo_manifest());
    files.emplace("core/core.js", "export default {};\n");
    files.emplace("migrations/notes/0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);\n");
    const std::string integrity = ts::integrity_for(files);
    files.emplace("integrity.json", integrity);
    const std::string digest = studio_package::sha256_hex(integrity);
    const fs::path package = install_dir() / "packages" / digest;
    ts::write_folder(package, files);

    auto manifest = studio_package::parse_manifest(files.at("studio.json"));
    ASSERT_TRUE(manifest) << manifest.error().message;
    auto record = studio_package::parse_integrity(integrity);
    ASSERT_TRUE(record) << record.error().message;
    const auto now = [] { return std::string("2026-12-20T00:00:00+00:00"); };
    auto prepared = studio_stores::prepare_stores(*manifest, kBackupInstall, package, record->files,
                                                  install_dir() / "data", backups(), now,
                                                  [](std::string_view, std::string_view) {},
                                                  studio_stores::migrate_here(now));
    ASSERT_TRUE(prepared) << prepared.error().message;

    auto db = sqlite::Database::open((data.path() / "state.sqlite").string());
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->key(crypto::SecretBuffer(std::string(64, 'a'))));
    std::string stored;
    manifest->write_json(stored);
    ASSERT_TRUE(
        sqlite::exec(*db,
                     "INSERT INTO studio_installs(id,studio_id,version,digest,manifest,icon,source,"
                     "installed_at,updated_at) VALUES(?1,'com.example.demo','1.0.0',?2,?3,NULL,'{\"kind\":\"file\"}',"
                     "'2026-12-20T00:00:00+00:00','2026-12-20T00:00:00+00:00')",
                     kBackupInstall, std::string_view(digest), std::string_view(stored)));
  }

  TempDir data;
};

json::Object backup_install_params(std::string_view id = kBackupInstall) { return json::Object{{"id", id}}; }

TEST_F(StudioBackupsE2E, ElevenBackupsKeepTenAndARestorePutsTheChosenOneBack) {
  ASSERT_EQ(sqlite3_cli(store(), "INSERT INTO notes(body) VALUES('first');"), "");
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());

  std::vector<std::string> made;
  for (int i = 0; i < 11; ++i) {
    if (i == 1) {
      ASSERT_EQ(sqlite3_cli(store(), "INSERT INTO notes(body) VALUES('second');"), "");
    }
    const auto created = wire.call("studio.backup.create", backup_install_params());
    ASSERT_TRUE(created.ok()) << json::to_string(created.reply);
    EXPECT_TRUE(created.events.empty());
    const auto& items = created.result().at("items").as_array();
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].at("store"), json::Value("notes"));
    EXPECT_EQ(items[0].at("reason"), json::Value("manual"));
    made.emplace_back(items[0].at("id").as_string());
  }

  const auto listed = wire.call("studio.backups", backup_install_params());
  ASSERT_TRUE(listed.ok()) << json::to_string(listed.reply);
  const auto& items = listed.result().at("items").as_array();
  ASSERT_EQ(items.size(), 10U);
  std::vector<std::string> ids;
  for (const auto& item : items) {
    ids.emplace_back(item.at("id").as_string());
    EXPECT_TRUE(std::regex_match(ids.back(), kManualName)) << ids.back();
    EXPECT_EQ(item.as_object().size(), 5U);
  }
  EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));  // newest first
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), std::set<std::string>(made.begin() + 1, made.end()));
  std::size_t on_disk = 0;
  for (const auto& entry : fs::directory_iterator(backups() / "notes")) on_disk += entry.is_regular_file();
  EXPECT_EQ(on_disk, 10U);

  // The oldest kept backup holds both rows; the store then changes, and the restore brings it back.
  ASSERT_EQ(sqlite3_cli(store(), "DELETE FROM notes;"), "");
  const auto restored =
      wire.call("studio.backup.restore", json::Object{{"id", kBackupInstall}, {"backup", ids.back()}});
  ASSERT_TRUE(restored.ok()) << json::to_string(restored.reply);
  const json::Value& backup = restored.result().at("restored");
  EXPECT_EQ(backup.at("id"), json::Value(ids.back()));
  ASSERT_EQ(restored.events.size(), 2U);
  EXPECT_EQ(restored.events[0].at("kind"), json::Value("studio.changed"));
  EXPECT_EQ(restored.events[0].at("data"), (json::Value(json::Object{{"id", kBackupInstall}, {"restored", backup}})));
  EXPECT_EQ(restored.events[1].at("kind"), json::Value("studio.state.changed"));
  EXPECT_EQ(restored.events[1].at("data"), (json::Value(json::Object{{"id", kBackupInstall},
                                                                     {"action", "studio.backup.restore"},
                                                                     {"caller", "user"},
                                                                     {"revision", nullptr},
                                                                     {"proposal", nullptr}})));
  EXPECT_EQ(sqlite3_cli(store(), "SELECT body FROM notes ORDER BY id;"), "first\nsecond");
  // The store as it was before the restore is kept as a before-restore backup.
  const auto after = wire.call("studio.backups", backup_install_params());
  std::size_t before_restore = 0;
  for (const auto& item : after.result().at("items").as_array())
    before_restore += item.at("reason") == "before-restore";
  EXPECT_EQ(before_restore, 1U);
}

TEST_F(StudioBackupsE2E, NamesTheListingDoesNotHoldRestoreNothing) {
  ASSERT_EQ(sqlite3_cli(store(), "INSERT INTO notes(body) VALUES('mine');"), "");
  const fs::path outside = data.path() / "outside.sqlite";
  ASSERT_EQ(sqlite3_cli(outside, "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes(body) "
                             "VALUES('planted');"),
            "");
  const std::string planted = "20261220T000000.000Z-manual-abcdef.sqlite";
  fs::create_directories(backups() / "notes");
  fs::create_symlink(outside, backups() / "notes" / planted);
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());

  EXPECT_TRUE(wire.call("studio.backups", backup_install_params()).result().at("items").as_array().empty());
  for (const std::string& name : {std::string("../x"), planted, std::string("../../state.sqlite")}) {
    SCOPED_TRACE(name);
    const auto refused = wire.call("studio.backup.restore", json::Object{{"id", kBackupInstall}, {"backup", name}});
    EXPECT_EQ(refused.message(), "studio_backup_not_found") << json::to_string(refused.reply);
    EXPECT_TRUE(refused.events.empty());
  }
  EXPECT_EQ(sqlite3_cli(store(), "SELECT body FROM notes;"), "mine");
  EXPECT_EQ(sqlite3_cli(outside, "SELECT body FROM notes;"), "planted");
  EXPECT_FALSE(fs::exists(backups() / "notes" / "x"));

  // An install that does not exist, for each of the three methods.
  constexpr std::string_view kOther = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(wire.call("studio.backups", backup_install_params(kOther)).message(), "studio_not_installed");
  EXPECT_EQ(wire.call("studio.backup.create", backup_install_params(kOther)).message(), "studio_not_installed");
  EXPECT_EQ(wire.call("studio.backup.restore", json::Object{{"id", kOther}, {"backup", planted}}).message(),
            "studio_not_installed");
}

// A core that replaced its store with a link to a database elsewhere gets no backup of it, and
// the file the link points to is never read into a backup.
TEST_F(StudioBackupsE2E, AStoreReplacedByALinkIsNotBackedUp) {
  const fs::path outside = data.path() / "outside.sqlite";
  ASSERT_EQ(sqlite3_cli(outside, "CREATE TABLE secret(x); INSERT INTO secret VALUES('private');"), "");
  fs::remove(store());
  fs::create_symlink(outside, store());
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());
  const auto created = wire.call("studio.backup.create", backup_install_params());
  EXPECT_FALSE(created.ok());
  EXPECT_EQ(created.message(), "unable to open database file") << json::to_string(created.reply);
  EXPECT_TRUE(wire.call("studio.backups", backup_install_params()).result().at("items").as_array().empty());
  EXPECT_EQ(sqlite3_cli(outside, "SELECT x FROM secret;"), "private");
}

// Links are refused on a store's whole path, so a data folder the person reaches through a link
// of their own must still serve its stores.
TEST_F(StudioBackupsE2E, ADataFolderReachedThroughALinkStillServesItsStores) {
  TempDir links;
  const fs::path linked = links.path() / "data";
  fs::create_symlink(data.path(), linked);
  ProjectWire wire(linked);
  ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
  const auto created = wire.call("studio.backup.create", backup_install_params());
  ASSERT_TRUE(created.ok()) << json::to_string(created.reply);
  EXPECT_EQ(created.result().at("items").as_array().size(), 1U);
}

}  // namespace
}  // namespace kovra::e2e
