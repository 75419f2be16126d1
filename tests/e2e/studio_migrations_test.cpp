// Migration refusals over stdio against the real program: a Studio installed at data level 2 is
// offered packages whose migrations must not run (edited after they ran, a pragma, an attach, a
// write to the runtime's own tables, a trigger hung on them, SQLite's own error, a NUL byte, a
// store newer than the package, a store replaced by a link, a migration that outruns its time);
// each install is refused with its sentence and the store stays byte for byte what it was. A
// migration is bounded in its time, the values it makes and the runtime memory it costs, and the
// stores of one install share one bound.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/limit_bounds.hpp"
#include "e2e/project_wire.hpp"
#include "e2e/runtime_process.hpp"
#include "e2e/worker_memory.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;
using namespace std::chrono_literals;

constexpr std::string_view kInitSql = "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);\n";
constexpr std::string_view kDoneSql = "ALTER TABLE notes ADD COLUMN done INTEGER NOT NULL DEFAULT 0;\n";

std::string migrating_manifest(const std::string& version) {
  return R"({"contract":1,"id":"com.example.demo","name":{"en":"Demo","vi":"Thử"},"version":")" + version +
         R"(","surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
         R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core",)"
         R"("stores":[{"key":"notes","kind":"sqlite","migrations":"migrations/notes"}]})";
}

// Migrations of `notes`, file name → SQL.
using Migrations = std::vector<std::pair<std::string, std::string>>;

// The two migrations of data level 2.
Migrations level_two() { return {{"0001_init.sql", std::string(kInitSql)}, {"0002_done.sql", std::string(kDoneSql)}}; }

// A package of the demo Studio at `version` with these migrations.
fs::path pack_migrating(const fs::path& scratch, const std::string& name, const std::string& version,
                        const Migrations& migrations) {
  auto files = ts::minimal_studio(migrating_manifest(version));
  files.emplace("core/core.js", "export default {};\n");
  for (const auto& [file, sql] : migrations) files.emplace("migrations/notes/" + file, sql);
  const fs::path folder = scratch / name;
  ts::write_folder(folder, files);
  const fs::path package = scratch / (name + ".qxstudio");
  const auto packed = ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", folder.string(), package.string()});
  EXPECT_EQ(packed.status, 0) << packed.out;
  return package;
}

std::string cli(const fs::path& store, const std::string& sql) {
  return shell_output("sqlite3 '" + store.string() + "' \"" + sql + "\"");
}

// What the store holds: its whole dump and its user version.
std::string store_state(const fs::path& store) {
  return cli(store, ".dump") + "\nuser_version " + cli(store, "PRAGMA user_version;");
}

fs::path notes_store(const fs::path& data, const std::string& install_id) {
  return data / "studios" / install_id / "data" / "stores" / "notes.sqlite";
}

// Installs the demo Studio at data level 2; its install id, empty when the install failed.
std::string install_level_two(ProjectWire& wire, const fs::path& scratch) {
  const auto package = pack_migrating(scratch, "v1", "1.0.0", level_two());
  const auto installed = wire.call("studio.package.install", json::Object{{"path", package.string()}});
  EXPECT_TRUE(installed.ok()) << json::to_string(installed.reply);
  if (!installed.ok()) return {};
  return std::string(installed.result().at("studio").at("id").as_string());
}

TEST(StudioMigrationsE2E, RefusedMigrationsLeaveTheStoreAsItWas) {
  TempDir data;
  TempDir scratch;
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());

  const std::string install_id = install_level_two(wire, scratch.path());
  ASSERT_FALSE(install_id.empty());
  const fs::path store = notes_store(data.path(), install_id);
  ASSERT_EQ(cli(store, "INSERT INTO notes(body) VALUES('mine'); PRAGMA user_version=7;"), "");
  const std::string before = store_state(store);
  ASSERT_NE(before.find("mine"), std::string::npos);

  const std::string failed = "Migration 0003_x.sql của kho notes lỗi; dữ liệu giữ nguyên.";
  struct Case {
    std::string name;
    Migrations migrations;
    std::string sentence;
  };
  const std::vector<Case> cases{
      {"edited after it ran",
       {{"0001_init.sql", std::string(kInitSql) + "-- edited\n"}, {"0002_done.sql", std::string(kDoneSql)}},
       "Migration 0001_init.sql của kho notes đã chạy nhưng nội dung trong gói đã bị sửa."},
      // Each refusal says by which rule.
      {"a pragma", {{"0003_x.sql", "PRAGMA user_version=1;"}},
       failed + " Lý do: không được dùng PRAGMA (user_version)."},
      {"an attach", {{"0003_x.sql", "ATTACH DATABASE '/tmp/kovra-attached.sqlite' AS other;"}},
       failed + " Lý do: không được gắn hay tách cơ sở dữ liệu khác."},
      {"a write to the meta table", {{"0003_x.sql", "UPDATE kovra_studio_meta SET value='x' WHERE key='store';"}},
       failed + " Lý do: không được đọc hay ghi bảng kovra_studio_meta của Kovra."},
      {"a trigger on the migration records",
       {{"0003_x.sql", "CREATE TRIGGER t AFTER INSERT ON kovra_studio_migrations BEGIN DELETE FROM notes; END;"}},
       failed + " Lý do: không được tạo, đổi hay xóa đối tượng mang tên kovra_studio_… hay gắn với các bảng đó "
                "của Kovra."},
      // SQLite's own error gives its message, a NUL byte its own reason.
      {"a misspelt statement", {{"0003_x.sql", "CREAT TABLE t3(a);"}},
       failed + " Lý do: near \"CREAT\": syntax error."},
      {"a check the rows break",
       {{"0003_x.sql", "ALTER TABLE notes ADD COLUMN v INTEGER NOT NULL DEFAULT 0 CHECK (v > 0);"}},
       failed + " Lý do: CHECK constraint failed."},
      {"a NUL byte", {{"0003_x.sql", std::string("CREATE TABLE tags(name TEXT);\0DROP TABLE notes;", 47)}},
       failed + " Lý do: văn bản không được chứa ký tự NUL (byte 0): SQLite bỏ qua mọi thứ sau ký tự đó."},
      {"a store newer than the package", {{"0001_init.sql", std::string(kInitSql)}},
       "Kho notes đã ở phiên bản dữ liệu 2, mới hơn gói này. Hãy cài phiên bản Studio mới hơn."},
  };
  int n = 0;
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.migrations.front().first == "0003_x.sql") {
      const auto earlier = level_two();
      c.migrations.insert(c.migrations.begin(), earlier.begin(), earlier.end());
    }
    const auto package = pack_migrating(scratch.path(), "case" + std::to_string(++n), "1.1.0", c.migrations);
    const auto refused = wire.call("studio.package.install", json::Object{{"path", package.string()}});
    EXPECT_FALSE(refused.ok()) << json::to_string(refused.reply);
    EXPECT_EQ(refused.message(), c.sentence) << json::to_string(refused.reply);
    EXPECT_EQ(store_state(store), before);
    EXPECT_EQ(cli(store, "SELECT MAX(version) FROM kovra_studio_migrations;"), "2");
  }
  EXPECT_FALSE(fs::exists("/tmp/kovra-attached.sqlite"));

  // A core that replaced its store with a link to a database outside the install: refused like an
  // unreadable store, the link's target never touched.
  const fs::path outside = scratch.path() / "outside.sqlite";
  ASSERT_EQ(cli(outside, "CREATE TABLE secret(x); INSERT INTO secret VALUES('private');"), "");
  const std::string outside_before = store_state(outside);
  fs::rename(store, scratch.path() / "moved.sqlite");
  fs::create_symlink(outside, store);
  auto tags = level_two();
  tags.emplace_back("0003_tags.sql", "CREATE TABLE tags(name TEXT);");
  const auto upgrade = pack_migrating(scratch.path(), "linked", "1.1.0", tags);
  const auto linked = wire.call("studio.package.install", json::Object{{"path", upgrade.string()}});
  EXPECT_FALSE(linked.ok()) << json::to_string(linked.reply);
  EXPECT_NE(linked.message().find("unable to open database file"), std::string::npos) << json::to_string(linked.reply);
  EXPECT_EQ(store_state(outside), outside_before);
  EXPECT_TRUE(fs::is_symlink(store));
}

// A package with one store at these migrations, for a Studio that only installs.
fs::path pack_other(const fs::path& scratch, const std::string& name) {
  auto other = ts::minimal_studio(
      R"({"contract":1,"id":"com.example.other","name":{"en":"Other"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}}})");
  ts::write_folder(scratch / name, other);
  const fs::path package = scratch / (name + ".qxstudio");
  const auto packed =
      ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", (scratch / name).string(), package.string()});
  EXPECT_EQ(packed.status, 0) << packed.out;
  return package;
}

// A migration that would run for minutes is stopped at its time limit (shortened here to 3 s),
// whatever holds it: statements the progress check stops between instructions, and single
// function calls whose cost grows with their arguments, inside which no check runs (the child that
// runs them is ended). The install is refused with that reason within a few seconds of the limit,
// the store is as it was and writable again, and the install of another Studio asked for while it
// ran waits no longer than that.
TEST(StudioMigrationsE2E, AMigrationThatOutrunsItsTimeIsStoppedAndTheNextInstallGoesOn) {
  TempDir data;
  TempDir scratch;
  ProjectWire wire(data.path(), {}, {}, {"KOVRA_RUN_TEST_LIMITS=studio_migration_ms=3000"});
  ASSERT_TRUE(wire.initialised());
  const std::string install_id = install_level_two(wire, scratch.path());
  ASSERT_FALSE(install_id.empty());
  const fs::path store = notes_store(data.path(), install_id);
  ASSERT_EQ(cli(store, "INSERT INTO notes(body) VALUES('mine');"), "");
  const std::string before = store_state(store);
  const fs::path other_package = pack_other(scratch.path(), "other");
  const fs::path backups = data.path() / "studios" / install_id / "backups";

  struct Case {
    std::string name;
    std::string sql;
  };
  const std::vector<Case> cases{
      {"a recursive count", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 1000000000) "
                            "SELECT count(*) FROM c;"},
      {"one LIKE of a long pattern",
       "SELECT printf('%.*c', 600000, 'a') LIKE '%' || printf('%.*c', 49998, 'a') || 'b';"},
      {"one instr of long texts", "SELECT instr(printf('%.*c', 60000000, 'a'), printf('%.*c', 60000, 'a') || 'b');"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runaway = level_two();
    runaway.emplace_back("0003_count.sql", "CREATE TABLE tags(name TEXT);\n" + c.sql + "\n");
    const auto upgrade = pack_migrating(scratch.path(), "v2-" + std::to_string(++n), "1.1.0", runaway);
    std::error_code ignored;
    fs::remove_all(backups, ignored);

    // The other install is asked for once the upgrade's migrations run: its before-migration
    // backup is there.
    const auto asked = std::chrono::steady_clock::now();
    wire.program().send(request("upgrade", "studio.package.install", json::Object{{"path", upgrade.string()}}));
    const auto backed_up = [&] { return fs::exists(backups) && !fs::is_empty(backups); };
    for (int i = 0; i < 1200 && !backed_up(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(backed_up());
    const auto other_asked = std::chrono::steady_clock::now();
    wire.program().send(request("other", "studio.package.install", json::Object{{"path", other_package.string()}}));
    std::map<std::string, json::Value> replies;
    std::map<std::string, std::chrono::steady_clock::time_point> answered;
    while (replies.size() < 2) {
      const auto line = wire.program().read_json(120s);
      ASSERT_TRUE(line) << wire.program().stderr_text();
      const auto* id = line->as_object().if_contains("id");
      if (id == nullptr || !id->is_string()) continue;
      replies[std::string(id->as_string())] = *line;
      answered[std::string(id->as_string())] = std::chrono::steady_clock::now();
    }
    // Only the limit stops the migration, and a few seconds past it at most.
    const auto refused_after = answered.at("upgrade") - asked;
    EXPECT_TRUE(ended_by_limit(refused_after, 3s));
    EXPECT_LT(refused_after, 3s + 5s);
    EXPECT_EQ(json::to_string(replies.at("upgrade").at("error").at("message")),
              json::to_string(json::Value("Migration 0003_count.sql của kho notes lỗi; dữ liệu giữ nguyên. Lý do: "
                                          "các migration của kho chưa chạy xong sau 3 giây nên đã bị dừng.")));
    EXPECT_TRUE(replies.at("other").as_object().contains("result")) << json::to_string(replies.at("other"));
    EXPECT_LT(answered.at("other") - other_asked, 3s + 5s);
    EXPECT_EQ(store_state(store), before);
  }
  EXPECT_EQ(cli(store, "INSERT INTO notes(body) VALUES('after'); SELECT count(*) FROM notes;"), "2");
}

// Values a migration makes are bounded where it runs, never in the runtime: one value past SQLite's
// length limit is refused with SQLite's reason, values that together outgrow what the child may
// allocate with its out-of-memory. Each install is refused with its reason, the store is as it was, and the runtime's
// own peak resident size stays within 100 MiB of what it was.
TEST(StudioMigrationsE2E, AMigrationsValuesCannotSwellTheRuntime) {
  TempDir data;
  TempDir scratch;
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());
  const std::string install_id = install_level_two(wire, scratch.path());
  ASSERT_FALSE(install_id.empty());
  const fs::path store = notes_store(data.path(), install_id);
  const std::string before = store_state(store);
  const std::size_t peak_before = status_bytes(wire.program().pid(), "VmHWM").value_or(0);
  ASSERT_GT(peak_before, 0u);

  const std::string failed = "Migration 0003_big.sql của kho notes lỗi; dữ liệu giữ nguyên. Lý do: ";
  struct Case {
    std::string name;
    std::string sql;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"a replace to 900 million characters",
       "SELECT length(replace(printf('%.*c', 90000000, 'a'), 'a', 'bbbbbbbbbb'));", "out of memory."},
      {"a zeroblob of a gigabyte", "SELECT length(zeroblob(1000000000));", "string or blob too big."},
      {"three values of 60 MB in one row",
       "SELECT printf('%.*c', 60000000, 'a'), printf('%.*c', 60000000, 'b'), printf('%.*c', 60000000, 'c');",
       "out of memory."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto big = level_two();
    big.emplace_back("0003_big.sql", "CREATE TABLE tags(name TEXT);\n" + c.sql + "\n");
    const auto package = pack_migrating(scratch.path(), "big" + std::to_string(++n), "1.1.0", big);
    const auto refused = wire.call("studio.package.install", json::Object{{"path", package.string()}});
    EXPECT_FALSE(refused.ok()) << json::to_string(refused.reply);
    EXPECT_EQ(refused.message(), failed + c.reason) << json::to_string(refused.reply);
    EXPECT_EQ(store_state(store), before);
    EXPECT_LE(status_bytes(wire.program().pid(), "VmHWM").value_or(0), peak_before + (std::size_t{100} << 20));
  }
}

// The pending migrations of one install share one bound, however many stores they touch. Counted
// here in SQLite's progress checks rather than in seconds, so that no machine's speed decides:
// each store's migration alone takes well under the bound, the first two together under it, the
// third runs it out. The upgrade is refused naming that store, the two stores it had migrated are
// put back, the fourth was never touched, and the next install goes on.
TEST(StudioMigrationsE2E, TheStoresOfOneInstallShareOneBound) {
  TempDir data;
  TempDir scratch;
  ProjectWire wire(data.path(), {}, {}, {"KOVRA_RUN_TEST_LIMITS=studio_migration_steps=4000"});
  ASSERT_TRUE(wire.initialised());
  const std::vector<std::string> keys{"a", "b", "c", "d"};
  const auto pack = [&](const std::string& name, const std::string& version, bool counting) {
    std::string stores;
    for (const auto& key : keys) {
      if (!stores.empty()) stores += ",";
      stores += R"({"key":")" + key + R"(","kind":"sqlite","migrations":"migrations/)" + key + R"("})";
    }
    auto files = ts::minimal_studio(
        R"({"contract":1,"id":"com.example.four","name":{"en":"Four"},"version":")" + version +
        R"(","surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
        R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core",)"
        R"("stores":[)" + stores + "]}");
    files.emplace("core/core.js", "export default {};\n");
    for (const auto& key : keys) {
      files.emplace("migrations/" + key + "/0001_init.sql", "CREATE TABLE t(x);\n");
      // About 1600 progress checks of SQLite 3.40.
      if (counting) {
        files.emplace("migrations/" + key + "/0002_count.sql",
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 100000) "
                      "SELECT count(*) FROM c;\nINSERT INTO t VALUES(2);\n");
      }
    }
    ts::write_folder(scratch.path() / name, files);
    const fs::path package = scratch.path() / (name + ".qxstudio");
    EXPECT_EQ(ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", (scratch.path() / name).string(),
                                   package.string()})
                  .status,
              0);
    return package;
  };
  const auto installed =
      wire.call("studio.package.install", json::Object{{"path", pack("v1", "1.0.0", false).string()}});
  ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
  const std::string id(installed.result().at("studio").at("id").as_string());
  const auto level = [&](const std::string& key) {
    const fs::path file = data.path() / "studios" / id / "data" / "stores" / (key + ".sqlite");
    return cli(file, "SELECT MAX(version) FROM kovra_studio_migrations;") + "/" + cli(file, "SELECT count(*) FROM t;");
  };

  const auto refused = wire.call("studio.package.install", json::Object{{"path", pack("v2", "1.1.0", true).string()}});
  EXPECT_FALSE(refused.ok()) << json::to_string(refused.reply);
  EXPECT_EQ(refused.message(), "Migration 0002_count.sql của kho c lỗi; dữ liệu giữ nguyên. Lý do: các migration "
                               "của kho chưa chạy xong sau 30 giây nên đã bị dừng.")
      << json::to_string(refused.reply);
  for (const auto& key : keys) EXPECT_EQ(level(key), "1/0") << key;

  const auto other = wire.call("studio.package.install",
                               json::Object{{"path", pack_other(scratch.path(), "other").string()}});
  EXPECT_TRUE(other.ok()) << json::to_string(other.reply);
}

}  // namespace
}  // namespace kovra::e2e
