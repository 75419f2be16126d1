// Start-up reconciliation over stdio against the real program. Leftovers planted under the
// Studios root while the program is stopped are tidied at the next `runtime.init`, a stray file is
// logged and stays, and data an uncommitted install had taken from `.kept` goes back there. Then
// the program is killed with SIGKILL at growing delays into `studio.package.install` of a 200 MiB
// package and into `studio.uninstall {keep_data:true}`: after each restart the row, the package
// folder and the data agree, no staging is left, and the person's data is in the install or in
// `.kept`, never lost. The same loop cuts an upgrade that migrates a large store, a backup of it
// and a version restore: the store stays at the level of the version the row names.

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/project_wire.hpp"
#include "e2e/runtime_process.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;
using namespace std::chrono_literals;

constexpr std::string_view kCrashManifest =
    R"({"contract":1,"id":"com.example.crash","name":{"en":"Crash"},"version":"1.0.0",)"
    R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}}})";

// A package whose copy, unpacking and hashing take a while: incompressible bytes.
fs::path pack_crash(const fs::path& scratch, std::size_t bulk) {
  auto files = ts::minimal_studio(std::string(kCrashManifest));
  if (bulk > 0) {
    std::mt19937_64 random(7);
    std::string bytes(bulk, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    files.emplace("assets/bulk.bin", std::move(bytes));
  }
  ts::write_folder(scratch / "crash", files);
  const fs::path file = scratch / "crash.qxstudio";
  const auto packed = ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", (scratch / "crash").string(), file.string()});
  EXPECT_EQ(packed.status, 0) << packed.out;
  return file;
}

std::vector<std::string> crash_names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class StudioCrashE2E : public ::testing::Test {
 protected:
  fs::path studios() const { return data.path() / "studios"; }
  // The installed Studios after a start: id to digest.
  std::map<std::string, std::string> listed(ProjectWire& wire) {
    std::map<std::string, std::string> out;
    const auto list = wire.call("studio.list", json::Object{});
    EXPECT_TRUE(list.ok()) << json::to_string(list.reply);
    if (!list.ok()) return out;
    for (const auto& item : list.result().at("items").as_array()) {
      out.emplace(std::string(item.at("id").as_string()), std::string(item.at("digest").as_string()));
    }
    return out;
  }
  // What holds after every start: no staging, every folder under the root is `.kept` or a listed
  // install with its package, and nothing else.
  void expect_agreement(const std::map<std::string, std::string>& installs) {
    EXPECT_FALSE(fs::exists(studios() / ".staging"));
    for (const auto& name : crash_names_in(studios())) {
      if (name == ".kept") continue;
      const auto install = installs.find(name);
      ASSERT_NE(install, installs.end()) << "a folder without a row: " << name;
      EXPECT_TRUE(fs::exists(studios() / name / "packages" / install->second / "integrity.json")) << name;
      EXPECT_EQ(crash_names_in(studios() / name / "packages"), std::vector<std::string>{install->second});
    }
  }
  TempDir data;
  TempDir scratch;
};

TEST_F(StudioCrashE2E, PlantedLeftoversGoAtTheNextStartWhileKeptDataAndTheCurrentPackageStay) {
  const fs::path file = pack_crash(scratch.path(), 0);
  std::string id;
  std::string digest;
  {
    ProjectWire wire(data.path());
    ASSERT_TRUE(wire.initialised());
    const auto installed = wire.call("studio.package.install", json::Object{{"path", file.string()}});
    ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
    id = std::string(installed.result().at("studio").at("id").as_string());
    digest = std::string(installed.result().at("studio").at("digest").as_string());
  }
  const fs::path install = studios() / id;
  ts::write_folder(studios() / ".staging" / "x", {{"f", "half a copy"}});
  ts::write_folder(studios() / "5f1c2a7e-8d3b-4c6a-9e0f-112233445566", {{"data/f", "nobody's"}});
  ts::write_folder(install / "packages" / "other", {{"f", "old package"}});
  ts::write_folder(install / "releases", {{"dead.qxstudio", "pruned"}});
  ts::write_folder(studios() / ".kept" / "com.example.gone", {{"data/f", "kept"}});
  // An install that took the kept data of com.example.back and died before its commit.
  const fs::path uncommitted = studios() / "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
  ts::write_folder(uncommitted, {{".kept-origin", "com.example.back"}, {"data/notes.txt", "theirs"}});
  ts::write_folder(studios(), {{"stray.txt", "not ours"}});

  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
  const auto installs = listed(wire);
  EXPECT_EQ(installs.size(), 1u);
  EXPECT_FALSE(fs::exists(studios() / "5f1c2a7e-8d3b-4c6a-9e0f-112233445566"));
  EXPECT_FALSE(fs::exists(install / "packages" / "other"));
  EXPECT_FALSE(fs::exists(install / "releases" / "dead.qxstudio"));
  EXPECT_TRUE(fs::exists(install / "releases" / (digest + ".qxstudio")));
  EXPECT_TRUE(fs::exists(install / "packages" / digest / "index.html"));
  EXPECT_EQ(ts::read_bytes(studios() / ".kept" / "com.example.gone" / "data" / "f"), "kept");
  EXPECT_FALSE(fs::exists(uncommitted));
  EXPECT_EQ(ts::read_bytes(studios() / ".kept" / "com.example.back" / "data" / "notes.txt"), "theirs");
  EXPECT_EQ(ts::read_bytes(studios() / ".kept" / "com.example.back" / "settings.json"), R"({"studio":{},"desktop":{}})");
  EXPECT_EQ(ts::read_bytes(studios() / "stray.txt"), "not ours");
  wire.program().close_input();
  wire.program().wait_exit(30s);
  const std::string log = ts::read_bytes(data.path() / "logs" / "runtime.log");
  EXPECT_NE(log.find("studio_cleanup_deferred"), std::string::npos) << log;
  EXPECT_EQ(log.find("studio_reconcile_deferred"), std::string::npos) << log;
}

TEST_F(StudioCrashE2E, AReconciliationThatCannotFinishIsDeferredAndTheStartGoesOn) {
  const fs::path file = pack_crash(scratch.path(), 0);
  {
    ProjectWire wire(data.path());
    ASSERT_TRUE(wire.initialised());
    ASSERT_TRUE(wire.call("studio.package.install", json::Object{{"path", file.string()}}).ok());
  }
  // Kept data of the installed Studio whose settings do not read stops the kept-data pass, and
  // with it the folders pass.
  ts::write_folder(studios() / ".kept" / "com.example.crash", {{"settings.json", "not json"}, {"data/f", "kept"}});
  ts::write_folder(studios() / ".staging" / "x", {{"f", "half a copy"}});
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
  EXPECT_EQ(listed(wire).size(), 1u);
  EXPECT_TRUE(fs::exists(studios() / ".staging" / "x" / "f"));
  EXPECT_EQ(ts::read_bytes(studios() / ".kept" / "com.example.crash" / "data" / "f"), "kept");
  wire.program().close_input();
  wire.program().wait_exit(30s);
  const std::string log = ts::read_bytes(data.path() / "logs" / "runtime.log");
  EXPECT_NE(log.find(R"("event":"studio_reconcile_deferred")"), std::string::npos) << log;
}

TEST_F(StudioCrashE2E, AKilledInstallOrUninstallLeavesTheOldStateOrTheNewNeverAMix) {
  const fs::path file = pack_crash(scratch.path(), 200u << 20);
  // Growing delays into the install: each run is cut later, the last ones after it finished.
  for (const auto delay : {0ms, 5ms, 20ms, 60ms, 150ms, 400ms, 1000ms, 2000ms, 3500ms, 6000ms}) {
    SCOPED_TRACE("install killed after " + std::to_string(delay.count()) + " ms");
    {
      ProjectWire wire(data.path());
      ASSERT_TRUE(wire.initialised());
      wire.program().send(request("kill", "studio.package.install", json::Object{{"path", file.string()}}));
      std::this_thread::sleep_for(delay);
      wire.program().kill();
    }
    ProjectWire wire(data.path());
    ASSERT_TRUE(wire.initialised());
    const auto installs = listed(wire);
    expect_agreement(installs);
    if (!installs.empty()) break;  // it got through before the kill
  }
  // Make sure it is installed, with the person's data in it.
  std::string id;
  {
    ProjectWire wire(data.path());
    ASSERT_TRUE(wire.initialised());
    const auto installed = wire.call("studio.package.install", json::Object{{"path", file.string()}});
    ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
    id = std::string(installed.result().at("studio").at("id").as_string());
  }
  ts::write_folder(studios() / id / "data", {{"notes.txt", "mine"}});
  for (const auto delay : {0ms, 1ms, 3ms, 10ms, 30ms, 100ms}) {
    SCOPED_TRACE("uninstall killed after " + std::to_string(delay.count()) + " ms");
    {
      ProjectWire wire(data.path());
      ASSERT_TRUE(wire.initialised());
      wire.program().send(request("kill", "studio.uninstall", json::Object{{"id", id}, {"keep_data", true}}));
      std::this_thread::sleep_for(delay);
      wire.program().kill();
    }
    ProjectWire wire(data.path());
    ASSERT_TRUE(wire.initialised());
    const auto installs = listed(wire);
    expect_agreement(installs);
    const bool kept = fs::exists(studios() / ".kept" / "com.example.crash" / "data" / "notes.txt");
    const bool in_place = fs::exists(studios() / id / "data" / "notes.txt");
    EXPECT_TRUE(kept || in_place) << "the data is gone";
    if (installs.empty()) break;  // uninstalled: the data waits in .kept
  }
}

// A Studio with one store and a store large enough that its backup and migration take a while.
constexpr std::string_view kStoreManifestHead =
    R"({"contract":1,"id":"com.example.stores","name":{"en":"Stores"},"version":")";
constexpr std::string_view kStoreManifestTail =
    R"(","surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
    R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core",)"
    R"("stores":[{"key":"notes","kind":"sqlite","migrations":"migrations/notes"}]})";
constexpr int kStoreRows = 150000;

struct StorePackage {
  fs::path file;
  std::string digest;
};

StorePackage pack_store_studio(const fs::path& scratch, const std::string& version, bool second_migration) {
  auto files = ts::minimal_studio(std::string(kStoreManifestHead) + version + std::string(kStoreManifestTail));
  files.emplace("core/core.js", "export default {};\n");
  files.emplace("migrations/notes/0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body BLOB NOT NULL);\n");
  if (second_migration) {
    files.emplace("migrations/notes/0002_tag.sql",
                  "ALTER TABLE notes ADD COLUMN tag TEXT;\nUPDATE notes SET tag = hex(substr(body, 1, 4));\n"
                  "CREATE INDEX notes_tag ON notes(tag);\n");
  }
  const fs::path folder = scratch / ("stores-" + version);
  ts::write_folder(folder, files);
  const fs::path file = scratch / ("stores-" + version + ".qxstudio");
  const auto packed = ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", folder.string(), file.string()});
  EXPECT_EQ(packed.status, 0) << packed.out;
  return StorePackage{file, std::string(json::parse(packed.out).value().at("digest").as_string())};
}

std::string store_query(const fs::path& store, const std::string& sql) {
  return shell_output("sqlite3 '" + store.string() + "' \"" + sql + "\"");
}

TEST_F(StudioCrashE2E, AKilledUpgradeBackupOrVersionRestoreLeavesTheStoreAtItsVersionsLevel) {
  const StorePackage first = pack_store_studio(scratch.path(), "1.0.0", false);
  const StorePackage second = pack_store_studio(scratch.path(), "1.1.0", true);
  std::string id;
  {
    ProjectWire wire(data.path());
    ASSERT_TRUE(wire.initialised());
    const auto installed = wire.call("studio.package.install", json::Object{{"path", first.file.string()}});
    ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
    id = std::string(installed.result().at("studio").at("id").as_string());
  }
  const fs::path store = studios() / id / "data" / "stores" / "notes.sqlite";
  store_query(store, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" +
                         std::to_string(kStoreRows) + ") INSERT INTO notes(body) SELECT randomblob(400) FROM c");
  const std::string rows = std::to_string(kStoreRows);
  ASSERT_EQ(store_query(store, "SELECT count(*) FROM notes"), rows);

  // After every restart: the installed version and its store's level agree, the store is whole
  // and holds every row.
  const auto agree = [&](ProjectWire& wire) -> std::string {
    const auto installs = listed(wire);
    expect_agreement(installs);
    EXPECT_EQ(installs.size(), 1u);
    if (installs.size() != 1u) return {};
    const std::string digest = installs.begin()->second;
    EXPECT_TRUE(digest == first.digest || digest == second.digest) << digest;
    EXPECT_EQ(store_query(store, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(store_query(store, "SELECT MAX(version) FROM kovra_studio_migrations"), digest == first.digest ? "1" : "2");
    EXPECT_EQ(store_query(store, "SELECT count(*) FROM notes"), rows);
    EXPECT_TRUE(wire.call("studio.backups", json::Object{{"id", id}}).ok());
    return digest;
  };
  const auto killed_during = [&](const std::string& method, const json::Object& params, auto delay) {
    {
      ProjectWire wire(data.path());
      EXPECT_TRUE(wire.initialised());
      wire.program().send(request("kill", method, params));
      std::this_thread::sleep_for(delay);
      wire.program().kill();
    }
    ProjectWire wire(data.path());
    EXPECT_TRUE(wire.initialised());
    return agree(wire);
  };

  const json::Object upgrade{{"path", second.file.string()}};
  for (const auto delay : {5ms, 150ms, 500ms, 1000ms, 1600ms, 2300ms, 3200ms, 5000ms}) {
    SCOPED_TRACE("upgrade killed after " + std::to_string(delay.count()) + " ms");
    if (killed_during("studio.package.install", upgrade, delay) == second.digest) break;
  }
  {
    ProjectWire wire(data.path());
    ASSERT_TRUE(wire.initialised());
    ASSERT_TRUE(wire.call("studio.package.install", upgrade).ok());
  }
  for (const auto delay : {2ms, 100ms, 300ms, 600ms}) {
    SCOPED_TRACE("backup killed after " + std::to_string(delay.count()) + " ms");
    killed_during("studio.backup.create", json::Object{{"id", id}}, delay);
  }
  const json::Object back{{"id", id}, {"seq", 1}};
  for (const auto delay : {5ms, 150ms, 500ms, 1000ms, 1600ms, 2000ms, 2300ms, 2600ms, 2900ms, 3200ms, 5000ms}) {
    SCOPED_TRACE("version restore killed after " + std::to_string(delay.count()) + " ms");
    if (killed_during("studio.version.restore", back, delay) == first.digest) break;
  }
}

// The state a version restore leaves when it is killed after putting the old data over the store
// and before its commit, made by hand: the next start puts the store back at the level of the
// version the row still names.
TEST_F(StudioCrashE2E, StoresChangedAheadOfTheirRowGoBackAtTheNextStart) {
  const StorePackage first = pack_store_studio(scratch.path(), "1.0.0", false);
  const StorePackage second = pack_store_studio(scratch.path(), "1.1.0", true);
  std::string id;
  {
    ProjectWire wire(data.path());
    ASSERT_TRUE(wire.initialised());
    const auto installed = wire.call("studio.package.install", json::Object{{"path", first.file.string()}});
    ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
    id = std::string(installed.result().at("studio").at("id").as_string());
    store_query(studios() / id / "data" / "stores" / "notes.sqlite", "INSERT INTO notes(body) VALUES('old')");
    ASSERT_TRUE(wire.call("studio.package.install", json::Object{{"path", second.file.string()}}).ok());
  }
  const fs::path store = studios() / id / "data" / "stores" / "notes.sqlite";
  store_query(store, "INSERT INTO notes(body) VALUES('new')");
  const auto backups = crash_names_in(studios() / id / "backups" / "notes");
  ASSERT_EQ(backups.size(), 1u);
  ASSERT_NE(backups[0].find("-before-migration-"), std::string::npos);
  ASSERT_FALSE(fs::exists(fs::path(store.string() + "-wal")));

  // What the restore had done: the current store kept as a before-restore backup, the older data
  // over it, the row untouched.
  const std::time_t later = std::time(nullptr) + 2;
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S.000Z", std::gmtime(&later));
  fs::copy_file(store, studios() / id / "backups" / "notes" / (std::string(stamp) + "-before-restore-abc123.sqlite"));
  fs::copy_file(studios() / id / "backups" / "notes" / backups[0], store, fs::copy_options::overwrite_existing);
  ASSERT_EQ(store_query(store, "SELECT MAX(version) FROM kovra_studio_migrations"), "1");
  ts::write_folder(studios() / id,
                   {{".stores-pending", R"({"digest":")" + second.digest + R"(","since":")" + stamp + R"("})"}});

  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
  EXPECT_EQ(listed(wire).begin()->second, second.digest);
  EXPECT_EQ(store_query(store, "SELECT MAX(version) FROM kovra_studio_migrations"), "2");
  EXPECT_EQ(store_query(store, "SELECT group_concat(body) FROM notes"), "old,new");
  EXPECT_FALSE(fs::exists(studios() / id / ".stores-pending"));
}

}  // namespace
}  // namespace kovra::e2e
