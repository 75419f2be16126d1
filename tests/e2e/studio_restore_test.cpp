// Store restores over stdio against the real program, with the Studio's JavaScript core in the real
// worker under the sandbox. A core asked for while a restore has stopped it and is replacing its
// stores starts only once the stores are in place (the test build widens that window with
// KOVRA_TEST_STUDIO_RESTORE_PAUSE_MS), so nothing it writes is lost to the replacement and a
// version restore's core is the restored version's. A store put back by hand at an older data
// level before the program starts is brought up to the installed version's level at `runtime.init`
// with its rows, and the core reads it again.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/studio_core_wire.hpp"
#include "e2e/studio_store_packages.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;
using namespace std::chrono_literals;

json::Object action_call(const std::string& id, const std::string& action) {
  return json::Object{{"id", id}, {"action", action}, {"arguments", json::Object{}}};
}

bool has_result(const json::Value& reply) { return reply.is_object() && reply.as_object().contains("result"); }

// The installed Studio with the older data in a before-migration backup: 1.0.0 installed and
// written, then 1.1.0 over it.
struct Upgraded {
  std::string id;
  StorePackage first;
  StorePackage second;
};

Upgraded install_both(StudioCoreWire& wire, const fs::path& data, const fs::path& scratch) {
  Upgraded out{{}, pack_store_studio(scratch, false), pack_store_studio(scratch, true)};
  const auto installed = wire.call("studio.package.install", json::Object{{"path", out.first.file.string()}});
  EXPECT_TRUE(has_result(installed)) << json::to_string(installed);
  if (!has_result(installed)) return out;
  out.id = std::string(result_of(installed).at("studio").at("id").as_string());
  fill_notes(data / "studios" / out.id / "data" / "stores" / "notes.sqlite", 3);
  EXPECT_TRUE(has_result(wire.call("studio.package.install", json::Object{{"path", out.second.file.string()}})));
  return out;
}

std::string newest_backup(StudioCoreWire& wire, const std::string& id, std::string_view reason) {
  const auto listed = wire.call("studio.backups", json::Object{{"id", id}});
  if (!has_result(listed)) return {};
  for (const auto& item : result_of(listed).at("items").as_array()) {
    if (item.at("reason") == json::Value(reason)) return std::string(item.at("id").as_string());
  }
  return {};
}

std::int64_t release_seq(StudioCoreWire& wire, const std::string& id, const std::string& digest) {
  const auto listed = wire.call("studio.versions", json::Object{{"id", id}});
  if (!has_result(listed)) return 0;
  for (const auto& item : result_of(listed).at("items").as_array()) {
    if (item.at("digest") == json::Value(digest) && item.at("available") == json::Value(true)) {
      return item.at("seq").as_int64();
    }
  }
  return 0;
}

// The page asks for the core (an action that writes) once the restore has stopped it: the start
// waits for the stores to be in place, so the row lands in the restored store and, after a version
// restore, the core that answers is the restored version's.
TEST(StudioRestoreE2E, ACoreAskedForWhileARestoreReplacesItsStoresStartsOnlyOnceTheyAreInPlace) {
  struct Case {
    std::string method;
    int version_after;
  };
  for (const Case& c : {Case{"studio.backup.restore", 2}, Case{"studio.version.restore", 1}}) {
    SCOPED_TRACE(c.method);
    TempDir data;
    TempDir scratch;
    StudioCoreWire wire(data.path(), {"KOVRA_TEST_STUDIO_RESTORE_PAUSE_MS=4000"});
    ASSERT_TRUE(wire.initialised());
    const Upgraded studio = install_both(wire, data.path(), scratch.path());
    ASSERT_FALSE(studio.id.empty());
    const fs::path store = data.path() / "studios" / studio.id / "data" / "stores" / "notes.sqlite";
    json::Object params{{"id", studio.id}};
    if (c.method == "studio.backup.restore") {
      params["backup"] = newest_backup(wire, studio.id, "before-migration");
    } else {
      params["seq"] = release_seq(wire, studio.id, studio.first.digest);
    }

    // The running core is what the restore stops: once its process is gone, the restore is inside
    // its window.
    ASSERT_TRUE(has_result(wire.call("studio.core.invoke", action_call(studio.id, "notes.check"))));
    const std::string running = (data.path() / "studios" / studio.id / "packages" / studio.second.digest).string();
    ASSERT_FALSE(processes_naming(running).empty());
    const std::string restoring = wire.send(c.method, params);
    ASSERT_TRUE(comes_true_within(20s, [&] { return processes_naming(running).empty(); }));
    const std::string adding = wire.send("studio.core.invoke", action_call(studio.id, "notes.add"));

    const auto restored = wire.await_reply(restoring);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(has_result(*restored)) << json::to_string(*restored);
    const auto added = wire.await_reply(adding);
    ASSERT_TRUE(added);
    ASSERT_TRUE(has_result(*added)) << json::to_string(*added);
    EXPECT_EQ(result_of(*added).at("status"), json::Value("completed")) << json::to_string(*added);
    EXPECT_EQ(result_of(*added).at("data").at("structuredContent").at("version"), json::Value(c.version_after))
        << json::to_string(*added);
    EXPECT_EQ(store_cli(store, "SELECT count(*) FROM notes WHERE body='added'"), "1");
    EXPECT_EQ(store_level_of(store), std::to_string(c.version_after));
  }
}

// The person (or another program) put an older copy of the store in place while the runtime was
// stopped: the start brings it up to the installed version with its rows, a before-migration backup
// of the older copy first, and logs it.
TEST(StudioRestoreE2E, AStorePutBackByHandAtAnOlderLevelCatchesUpAtInit) {
  TempDir data;
  TempDir scratch;
  std::string id;
  fs::path store;
  {
    StudioCoreWire wire(data.path(), {});
    ASSERT_TRUE(wire.initialised());
    const StorePackage first = pack_store_studio(scratch.path(), false);
    const auto installed = wire.call("studio.package.install", json::Object{{"path", first.file.string()}});
    ASSERT_TRUE(has_result(installed)) << json::to_string(installed);
    id = std::string(result_of(installed).at("studio").at("id").as_string());
    store = data.path() / "studios" / id / "data" / "stores" / "notes.sqlite";
    fill_notes(store, 5);
    fs::copy_file(store, scratch.path() / "older.sqlite");
    ASSERT_TRUE(has_result(wire.call("studio.package.install",
                                     json::Object{{"path", pack_store_studio(scratch.path(), true).file.string()}})));
    store_cli(store, "INSERT INTO notes(body, c2) VALUES('newer', 'x')");
    ASSERT_EQ(store_level_of(store), "2");
  }
  fs::copy_file(scratch.path() / "older.sqlite", store, fs::copy_options::overwrite_existing);
  ASSERT_EQ(store_level_of(store), "1");
  const std::string ids = store_cli(store, "SELECT group_concat(id) FROM (SELECT id FROM notes ORDER BY id)");

  StudioCoreWire wire(data.path(), {});
  ASSERT_TRUE(wire.initialised());
  EXPECT_EQ(store_level_of(store), "2");
  EXPECT_EQ(store_cli(store, "SELECT group_concat(id) FROM (SELECT id FROM notes ORDER BY id)"), ids);
  EXPECT_EQ(store_cli(store, "SELECT count(c2) FROM notes"), "5");
  const auto checked = wire.call("studio.core.invoke", action_call(id, "notes.check"));
  ASSERT_TRUE(has_result(checked)) << json::to_string(checked);
  EXPECT_EQ(json::to_string(result_of(checked).at("data").at("structuredContent")), R"({"version":2,"n":5})");
  const auto listed = wire.call("studio.backups", json::Object{{"id", id}});
  ASSERT_TRUE(has_result(listed));
  const auto& newest = result_of(listed).at("items").at(0);
  EXPECT_EQ(newest.at("reason"), json::Value("before-migration"));
  EXPECT_EQ(
      store_level_of(data.path() / "studios" / id / "backups" / "notes" / std::string(newest.at("id").as_string())),
      "1");
  wire.program().close_input();
  wire.program().wait_exit(30s);
  const std::string log = ts::read_bytes(data.path() / "logs" / "runtime.log");
  EXPECT_NE(log.find(R"("event":"studio_store_caught_up")"), std::string::npos) << log;
}

}  // namespace
}  // namespace kovra::e2e
