// Migration refusals over stdio against the real program: a Studio installed at data level 2 is
// offered packages whose migrations must not run (edited after they ran, a pragma, an attach, a
// write to the runtime's own tables, a trigger hung on them, a store newer than the package, a
// store replaced by a link); each install is refused with its sentence and the store stays
// byte for byte what it was.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/project_wire.hpp"
#include "e2e/runtime_process.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;

constexpr std::string_view kInitSql = "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);\n";
constexpr std::string_view kDoneSql = "ALTER TABLE notes ADD COLUMN done INTEGER NOT NULL DEFAULT 0;\n";

std::string migrating_manifest(const std::string& version) {
  return R"({"contract":1,"id":"com.example.demo","name":{"en":"Demo","vi":"Thử"},"version":")" + version +
         R"(","surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
         R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core",)"
         R"("stores":[{"key":"notes","kind":"sqlite","migrations":"migrations/notes"}]})";
}

// A package of the demo Studio at `version` with these migrations of `notes` (file name → SQL).
fs::path pack_migrating(const fs::path& scratch, const std::string& name, const std::string& version,
                        const std::vector<std::pair<std::string, std::string>>& migrations) {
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

TEST(StudioMigrationsE2E, RefusedMigrationsLeaveTheStoreAsItWas) {
  TempDir data;
  TempDir scratch;
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());

  const auto first = pack_migrating(scratch.path(), "v1", "1.0.0", {{"0001_init.sql", std::string(kInitSql)},
                                                                    {"0002_done.sql", std::string(kDoneSql)}});
  const auto installed = wire.call("studio.package.install", json::Object{{"path", first.string()}});
  ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
  const std::string install_id(installed.result().at("studio").at("id").as_string());
  const fs::path store = notes_store(data.path(), install_id);
  ASSERT_EQ(cli(store, "INSERT INTO notes(body) VALUES('mine'); PRAGMA user_version=7;"), "");
  const std::string before = store_state(store);
  ASSERT_NE(before.find("mine"), std::string::npos);

  const std::string failed = "Migration 0003_x.sql của kho notes lỗi; dữ liệu giữ nguyên.";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> migrations;
    std::string sentence;
  };
  const std::vector<Case> cases{
      {"edited after it ran",
       {{"0001_init.sql", std::string(kInitSql) + "-- edited\n"}, {"0002_done.sql", std::string(kDoneSql)}},
       "Migration 0001_init.sql của kho notes đã chạy nhưng nội dung trong gói đã bị sửa."},
      // Each refusal says by which rule.
      {"a pragma", {{"0003_x.sql", "PRAGMA user_version=1;"}}, failed + " Lý do: không được dùng PRAGMA (user_version)."},
      {"an attach", {{"0003_x.sql", "ATTACH DATABASE '/tmp/kovra-attached.sqlite' AS other;"}},
       failed + " Lý do: không được gắn hay tách cơ sở dữ liệu khác."},
      {"a write to the meta table", {{"0003_x.sql", "UPDATE kovra_studio_meta SET value='x' WHERE key='store';"}},
       failed + " Lý do: không được đọc hay ghi bảng kovra_studio_meta của Kovra."},
      {"a trigger on the migration records",
       {{"0003_x.sql", "CREATE TRIGGER t AFTER INSERT ON kovra_studio_migrations BEGIN DELETE FROM notes; END;"}},
       failed + " Lý do: không được tạo, đổi hay xóa đối tượng mang tên kovra_studio_… hay gắn với các bảng đó của Kovra."},
      {"a store newer than the package", {{"0001_init.sql", std::string(kInitSql)}},
       "Kho notes đã ở phiên bản dữ liệu 2, mới hơn gói này. Hãy cài phiên bản Studio mới hơn."},
  };
  int n = 0;
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.migrations.front().first == "0003_x.sql") {
      c.migrations.insert(c.migrations.begin(), {{"0001_init.sql", std::string(kInitSql)},
                                                 {"0002_done.sql", std::string(kDoneSql)}});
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
  const auto upgrade = pack_migrating(scratch.path(), "linked", "1.1.0",
                                      {{"0001_init.sql", std::string(kInitSql)},
                                       {"0002_done.sql", std::string(kDoneSql)},
                                       {"0003_tags.sql", "CREATE TABLE tags(name TEXT);"}});
  const auto linked = wire.call("studio.package.install", json::Object{{"path", upgrade.string()}});
  EXPECT_FALSE(linked.ok()) << json::to_string(linked.reply);
  EXPECT_NE(linked.message().find("unable to open database file"), std::string::npos) << json::to_string(linked.reply);
  EXPECT_EQ(store_state(outside), outside_before);
  EXPECT_TRUE(fs::is_symlink(store));
}

}  // namespace
}  // namespace kovra::e2e
