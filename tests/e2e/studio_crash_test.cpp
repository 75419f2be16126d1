// Start-up reconciliation over stdio against the real program. Leftovers planted under the
// Studios root while the program is stopped are tidied at the next `runtime.init`, a stray file is
// logged and stays, and data an uncommitted install had taken from `.kept` goes back there. Then
// the program is killed with SIGKILL at growing delays into `studio.package.install` of a 200 MiB
// package and into `studio.uninstall {keep_data:true}`: after each restart the row, the package
// folder and the data agree, no staging is left, and the person's data is in the install or in
// `.kept`, never lost. Another loop kills it at random moments of an upgrade that migrates a
// store, a backup, a restore of an older-level backup and a version restore, with the Studio's
// core in the real worker: the store stays whole, at the level of the version the row names,
// with every row, nothing half-written stays, and the core of that version reads it. An uninstall
// killed by a tracer at the exact moment it writes the kept settings gets its data back at the next
// start.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/project_wire.hpp"
#include "e2e/runtime_process.hpp"
#include "e2e/studio_core_wire.hpp"
#include "e2e/studio_store_packages.hpp"
#include "kovra/base/programs.hpp"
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
  const auto packed =
      ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", (scratch / "crash").string(), file.string()});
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
  // Installs the package with a program of its own; the install id, empty when it failed.
  std::string install(const fs::path& file) {
    ProjectWire wire(data.path());
    EXPECT_TRUE(wire.initialised());
    const auto installed = wire.call("studio.package.install", json::Object{{"path", file.string()}});
    EXPECT_TRUE(installed.ok()) << json::to_string(installed.reply);
    if (!installed.ok()) return {};
    return std::string(installed.result().at("studio").at("id").as_string());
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
  EXPECT_EQ(ts::read_bytes(studios() / ".kept" / "com.example.back" / "settings.json"),
            R"({"studio":{},"desktop":{}})");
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
  const std::string id = install(file);
  ASSERT_FALSE(id.empty());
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

// Kills at random moments of the Studio's store work, each followed by a restart. The suite's run
// makes kKillsInSuite kills; scripts/studio-crash-loop runs the same case with
// KOVRA_TEST_STUDIO_KILLS (and KOVRA_TEST_STUDIO_SEED to repeat one sequence) at full size.
constexpr int kKillsInSuite = 24;
constexpr int kNoteRows = 20000;

int from_environment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

// One operation the loop cuts, as it is sent.
struct StoreWork {
  std::string method;
  json::Object params;
};

class StoreCrashLoop {
 public:
  StoreCrashLoop(const fs::path& data, const fs::path& scratch)
      : data_(data), first_(pack_store_studio(scratch, false)), second_(pack_store_studio(scratch, true)) {}

  fs::path studios() const { return data_ / "studios"; }
  fs::path store() const { return studios() / id_ / "data" / "stores" / "notes.sqlite"; }
  StudioCoreWire& wire() { return *wire_; }

  void start() {
    wire_.reset();
    wire_ = std::make_unique<StudioCoreWire>(data_, std::vector<std::string>{});
  }

  // Installs 1.0.0 with its rows, then times each operation once, uncut, leaving 1.1.0 installed.
  void set_up() {
    start();
    ASSERT_TRUE(wire_->initialised());
    const auto installed = wire_->call("studio.package.install", json::Object{{"path", first_.file.string()}});
    ASSERT_TRUE(has_result(installed)) << json::to_string(installed);
    id_ = std::string(result_of(installed).at("studio").at("id").as_string());
    fill_notes(store(), kNoteRows);
    const std::string ids = std::to_string(static_cast<long long>(kNoteRows) * (kNoteRows + 1) / 2);
    ASSERT_EQ(store_cli(store(), "SELECT count(*) || ' ' || total(id) FROM notes"),
              std::to_string(kNoteRows) + " " + ids + ".0");
    using Next = std::optional<StoreWork> (StoreCrashLoop::*)();
    for (const Next next : {&StoreCrashLoop::backup, &StoreCrashLoop::upgrade, &StoreCrashLoop::restore_backup,
                            &StoreCrashLoop::restore_version, &StoreCrashLoop::upgrade}) {
      const auto work = (this->*next)();
      ASSERT_TRUE(work.has_value());
      // As in the loop, the core runs when the work begins, and the work stops it first.
      ASSERT_TRUE(has_result(wire_->call("studio.core.invoke", check_call())));
      const auto began = std::chrono::steady_clock::now();
      const auto reply = wire_->call(work->method, work->params);
      ASSERT_TRUE(has_result(reply)) << work->method << ": " << json::to_string(reply);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      taken_[work->method] = std::max(taken_[work->method], took);
    }
    for (const auto& [method, took] : taken_) std::cout << "uncut " << method << ": " << took.count() << " ms\n";
  }

  // What may run next from the installed version: an upgrade or a version restore (twice as
  // likely as the others, so the version changes often), a backup, and a restore of the newest
  // backup taken before a migration (the older level). Each restore with migrations takes a
  // before-migration backup of its own, and ten of a kind are kept: many of them in a row would
  // prune the backup a version restore needs.
  std::vector<StoreWork> choices(const std::string& digest) {
    std::vector<StoreWork> out;
    const auto change = digest == first_.digest ? upgrade() : restore_version();
    if (change) out.insert(out.end(), 2, *change);
    out.push_back(*backup());
    if (auto restore = restore_backup()) out.push_back(*restore);
    return out;
  }

  std::chrono::milliseconds uncut(const std::string& method) const { return taken_.at(method); }

  // Everything that must hold after a start: one install at one of the two versions, no staging,
  // no unfinished backup or restore file, the store whole at its version's level with every row,
  // and the core answering with that version. Gives the faults found, each described.
  std::vector<std::string> faults(std::string& digest) {
    std::vector<std::string> out;
    const auto fail = [&](std::string what) { out.push_back(std::move(what)); };
    if (!wire_->initialised()) return {"the start failed"};
    const auto list = wire_->call("studio.list", json::Object{});
    if (!has_result(list) || result_of(list).at("items").as_array().size() != 1) return {"not one install listed"};
    digest = std::string(result_of(list).at("items").at(0).at("digest").as_string());
    const bool newer = digest == second_.digest;
    if (!newer && digest != first_.digest) fail("an unknown digest " + digest);
    if (fs::exists(studios() / ".staging")) fail("a staging folder stayed");
    if (crash_names_in(studios() / id_ / "packages") != std::vector<std::string>{digest}) fail("stale packages");
    for (const auto& name : unfinished_files(studios() / id_)) fail("left behind: " + name);
    if (const auto level = store_level_of(store()); level != (newer ? "2" : "1")) {
      fail("the store is at level " + level + " under " + (newer ? "1.1.0" : "1.0.0"));
    }
    if (const auto check = store_cli(store(), "PRAGMA integrity_check"); check != "ok") fail("damaged: " + check);
    const std::string rows = store_cli(store(), "SELECT count(*) || ' ' || total(id) FROM notes");
    const std::string all = std::to_string(kNoteRows) + " " +
                            std::to_string(static_cast<long long>(kNoteRows) * (kNoteRows + 1) / 2) + ".0";
    if (rows != all) fail("rows " + rows + " instead of " + all);
    const auto checked = wire_->call("studio.core.invoke", check_call());
    const std::string expected = R"({"version":)" + std::string(newer ? "2" : "1") + R"(,"n":)" +
                                 std::to_string(kNoteRows) + "}";
    if (!has_result(checked) || result_of(checked).at("status") != json::Value("completed") ||
        json::to_string(result_of(checked).at("data").at("structuredContent")) != expected) {
      fail("the core answered " + json::to_string(checked));
    }
    return out;
  }

 private:
  static bool has_result(const json::Value& reply) { return reply.is_object() && reply.as_object().contains("result"); }

  json::Object check_call() const {
    return json::Object{{"id", id_}, {"action", "notes.check"}, {"arguments", json::Object{}}};
  }
  std::optional<StoreWork> upgrade() {
    return StoreWork{"studio.package.install", json::Object{{"path", second_.file.string()}}};
  }
  std::optional<StoreWork> backup() { return StoreWork{"studio.backup.create", json::Object{{"id", id_}}}; }
  std::optional<StoreWork> restore_backup() {
    const auto listed = wire_->call("studio.backups", json::Object{{"id", id_}});
    if (!has_result(listed)) return std::nullopt;
    for (const auto& item : result_of(listed).at("items").as_array()) {
      if (item.at("reason") != json::Value("before-migration")) continue;
      return StoreWork{"studio.backup.restore", json::Object{{"id", id_}, {"backup", item.at("id")}}};
    }
    return std::nullopt;
  }
  std::optional<StoreWork> restore_version() {
    const auto listed = wire_->call("studio.versions", json::Object{{"id", id_}});
    if (!has_result(listed)) return std::nullopt;
    for (const auto& item : result_of(listed).at("items").as_array()) {
      if (item.at("digest") != json::Value(first_.digest) || item.at("available") != json::Value(true)) continue;
      return StoreWork{"studio.version.restore", json::Object{{"id", id_}, {"seq", item.at("seq")}}};
    }
    return std::nullopt;
  }

  fs::path data_;
  StorePackage first_;
  StorePackage second_;
  std::string id_;
  std::unique_ptr<StudioCoreWire> wire_;
  std::map<std::string, std::chrono::milliseconds> taken_;
};

// SIGKILL at a random moment of an upgrade that migrates, a backup, a restore of an older-level
// backup (migrated forward) or a version restore, then a restart: every time, the store is whole,
// at the level of the version the registry names, with every row, nothing half-written is left,
// and the core of that version reads it.
TEST_F(StudioCrashE2E, RandomKillsDuringStoreWorkLeaveEveryStoreAtItsInstallsLevel) {
  const int kills = from_environment("KOVRA_TEST_STUDIO_KILLS", kKillsInSuite);
  const int drawn = static_cast<int>(std::random_device{}() >> 1);
  const auto seed = static_cast<unsigned>(from_environment("KOVRA_TEST_STUDIO_SEED", drawn));
  std::cout << "seed " << seed << ", kills " << kills << "\n";
  std::mt19937 random(seed);
  StoreCrashLoop loop(data.path(), scratch.path());
  loop.set_up();
  if (HasFatalFailure()) return;
  loop.start();
  std::string digest;
  std::vector<std::string> found = loop.faults(digest);
  ASSERT_TRUE(found.empty()) << found.front();

  std::map<std::string, int> cut;
  int faults = 0;
  int version_changes = 0;
  for (int kill = 1; kill <= kills; ++kill) {
    const auto choices = loop.choices(digest);
    const StoreWork work = choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
    // Up to half again its uncut time, so most kills land inside the work; twice it for the work
    // that changes the version, which must end often enough for the loop to move between them.
    const bool changes_version = work.method == "studio.package.install" || work.method == "studio.version.restore";
    const auto longest = loop.uncut(work.method) * (changes_version ? 4 : 3) / 2;
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<long long>(0, longest.count())(random));
    loop.wire().send(work.method, work.params);
    std::this_thread::sleep_for(delay);
    loop.wire().program().kill();
    ++cut[work.method];
    loop.start();
    const std::string before = digest;
    for (const auto& fault : loop.faults(digest)) {
      ++faults;
      ADD_FAILURE() << "kill " << kill << " (" << work.method << " after " << delay.count() << " ms): " << fault;
    }
    if (digest != before) ++version_changes;
  }
  std::cout << "kills " << kills << ", faults " << faults << ", version changes " << version_changes << " (seed "
            << seed << ";";
  for (const auto& [method, count] : cut) std::cout << " " << method << " " << count;
  std::cout << ")\n";
  EXPECT_EQ(faults, 0);
}

// The state a version restore leaves when it is killed after putting the old data over the store
// and before its commit, made by hand: the next start puts the store back at the level of the
// version the row still names.
TEST_F(StudioCrashE2E, StoresChangedAheadOfTheirRowGoBackAtTheNextStart) {
  const StorePackage first = pack_store_studio(scratch.path(), false);
  const StorePackage second = pack_store_studio(scratch.path(), true);
  std::string id;
  {
    ProjectWire wire(data.path());
    ASSERT_TRUE(wire.initialised());
    const auto installed = wire.call("studio.package.install", json::Object{{"path", first.file.string()}});
    ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
    id = std::string(installed.result().at("studio").at("id").as_string());
    store_cli(studios() / id / "data" / "stores" / "notes.sqlite", "INSERT INTO notes(body) VALUES('old')");
    ASSERT_TRUE(wire.call("studio.package.install", json::Object{{"path", second.file.string()}}).ok());
  }
  const fs::path store = studios() / id / "data" / "stores" / "notes.sqlite";
  store_cli(store, "INSERT INTO notes(body) VALUES('new')");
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
  ASSERT_EQ(store_cli(store, "SELECT MAX(version) FROM kovra_studio_migrations"), "1");
  ts::write_folder(studios() / id,
                   {{".stores-pending", R"({"digest":")" + second.digest + R"(","since":")" + stamp + R"("})"}});

  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
  EXPECT_EQ(listed(wire).begin()->second, second.digest);
  EXPECT_EQ(store_cli(store, "SELECT MAX(version) FROM kovra_studio_migrations"), "2");
  EXPECT_EQ(store_cli(store, "SELECT group_concat(body) FROM notes"), "old,new");
  EXPECT_FALSE(fs::exists(studios() / id / ".stores-pending"));
}

// An uninstall keeping the data, killed by a tracer at its first write of the kept settings: the
// data has moved aside and the row is still there. An empty settings file left there would stop
// every start from giving the data back, and the next uninstall would discard the kept folder with
// the data. The next start gives the data back, the install is as before, and the next uninstall
// keeps the data with the settings.
TEST_F(StudioCrashE2E, AnUninstallKilledAtItsKeptSettingsWriteGetsItsDataBackAtTheNextStart) {
  const auto tracer = programs::find_program("strace");
  if (!tracer) GTEST_SKIP() << "strace is not installed";
  // A container may refuse tracing altogether; the test then has no way to stop the write.
  if (ts::capture_program({tracer->string(), "-f", "-qq", "-o", "/dev/null", "true"}).status != 0) {
    GTEST_SKIP() << "this machine refuses tracing";
  }
  const fs::path file = pack_crash(scratch.path(), 0);
  const std::string id = install(file);
  ASSERT_FALSE(id.empty());
  ts::write_folder(studios() / id / "data", {{"notes.txt", "mine"}});
  const fs::path kept = studios() / ".kept" / "com.example.crash";
  const fs::path settings = kept / "settings.json";
  // Whatever name the settings are written under first, the first write there kills the program.
  // Every call stops in the tracer: with a seccomp filter it at times let the write through.
  std::string traced = "#!/bin/sh\nexec '" + tracer->string() + "' -f -qq -o /dev/null";
  for (const auto& path : {settings.string(), settings.string() + ".partial"}) traced += " -P '" + path + "'";
  traced += " -e trace=write -e inject=write:signal=KILL '" + std::string(KOVRA_RUNTIME_PROGRAM) + "' \"$@\"\n";
  ts::write_folder(scratch.path(), {{"traced.sh", traced}});
  fs::permissions(scratch.path() / "traced.sh", fs::perms::owner_all);
  {
    ProjectWire wire(data.path(), {}, (scratch.path() / "traced.sh").string());
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
    wire.program().send(request("kill", "studio.uninstall", json::Object{{"id", id}, {"keep_data", true}}));
    ASSERT_TRUE(wire.program().wait_exit(120s).has_value()) << "the write was never reached";
  }
  ASSERT_EQ(ts::read_bytes(kept / "data" / "notes.txt"), "mine") << "killed before the data moved";

  {
    ProjectWire wire(data.path());
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
    const auto installs = listed(wire);
    EXPECT_EQ(installs.size(), 1u);
    expect_agreement(installs);
    EXPECT_EQ(ts::read_bytes(studios() / id / "data" / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(kept));
    wire.program().close_input();
    wire.program().wait_exit(30s);
  }
  const std::string log = ts::read_bytes(data.path() / "logs" / "runtime.log");
  EXPECT_EQ(log.find("studio_reconcile_deferred"), std::string::npos) << log;

  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());
  const auto removed = wire.call("studio.uninstall", json::Object{{"id", id}, {"keep_data", true}});
  ASSERT_TRUE(removed.ok()) << json::to_string(removed.reply);
  EXPECT_EQ(ts::read_bytes(kept / "data" / "notes.txt"), "mine");
  EXPECT_EQ(ts::read_bytes(settings), R"({"studio":{},"desktop":{}})");
  EXPECT_EQ(crash_names_in(kept), (std::vector<std::string>{"data", "settings.json"}));
}

}  // namespace
}  // namespace kovra::e2e
