// Data an uninstall kept, against the installed program: the install that takes it back is killed
// with SIGKILL at every quarter millisecond of the first 20 ms from the moment it marks the folder
// it takes the data into (what comes before touches nothing kept), the program is started again
// and the package installed once more, and each time the Studio comes back with its rows and its
// settings, whether the reinstall is the same package or an upgrade that migrates the kept store.
// A folder such a kill leaves before the install has saved the kept settings (its marker and no
// settings row) never makes a start write other settings over the ones still kept.

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/project_wire.hpp"
#include "e2e/runtime_process.hpp"
#include "e2e/studio_store_packages.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;
using namespace std::chrono_literals;

constexpr std::string_view kStudioId = "com.example.kept";
constexpr std::string_view kKeptSettings = R"({"studio":{"size":20.0},"desktop":{}})";
constexpr int kRows = 50;

// 1.0.0 makes the table; 1.1.0 adds a column to it.
StorePackage pack_kept(const fs::path& scratch, bool newer) {
  const std::string version = newer ? "1.1.0" : "1.0.0";
  auto files = ts::minimal_studio(
      R"({"contract":1,"id":"com.example.kept","name":{"en":"Kept"},"version":")" + version +
      R"(","surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
      R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core",)"
      R"("stores":[{"key":"notes","kind":"sqlite","migrations":"migrations/notes"}],)"
      R"("settings":[{"type":"number","key":"size","title":{"vi":"Cỡ","en":"Size"},)"
      R"("default":16,"minimum":8,"maximum":32}]})");
  files.emplace("core/core.js", store_studio_core(false));
  files.emplace("migrations/notes/0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body BLOB NOT NULL);\n");
  if (newer) files.emplace("migrations/notes/0002_tag.sql", "ALTER TABLE notes ADD COLUMN tag TEXT;\n");
  const fs::path folder = scratch / ("kept-" + version);
  ts::write_folder(folder, files);
  const fs::path file = scratch / ("kept-" + version + ".qxstudio");
  return StorePackage{file, pack_studio_folder(folder, file)};
}

fs::path kept_folder(const fs::path& data) { return data / "studios" / ".kept" / std::string(kStudioId); }

// The installed runtime on `data`.
struct Installed : ProjectWire {
  explicit Installed(const fs::path& data) : ProjectWire(data, {}, KOVRA_INSTALLED_RUNTIME) {}
};

// Installs 1.0.0 with rows and the size 20, then uninstalls it keeping the data.
void keep_studio(const fs::path& data, const StorePackage& package) {
  Installed wire(data);
  ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
  const auto installed = wire.call("studio.package.install", json::Object{{"path", package.file.string()}});
  ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
  const std::string id(installed.result().at("studio").at("id").as_string());
  fill_notes(data / "studios" / id / "data" / "stores" / "notes.sqlite", kRows);
  const auto set = wire.call("studio.settings.set",
                             json::Object{{"id", id}, {"values", json::parse(R"({"size":20})").value()}});
  ASSERT_TRUE(set.ok()) << json::to_string(set.reply);
  const auto removed = wire.call("studio.uninstall", json::Object{{"id", id}, {"keep_data", true}});
  ASSERT_TRUE(removed.ok()) << json::to_string(removed.reply);
  ASSERT_EQ(ts::read_bytes(kept_folder(data) / "settings.json"), kKeptSettings);
}

// What a start and one more install of `package` give back: empty when the rows and the size 20
// are there, else what is wrong.
std::string taken_back(const fs::path& data, const StorePackage& package) {
  Installed wire(data);
  if (!wire.initialised()) return "the start failed: " + json::to_string(wire.init_reply);
  const auto installed = wire.call("studio.package.install", json::Object{{"path", package.file.string()}});
  if (!installed.ok()) return "the install failed: " + json::to_string(installed.reply);
  const std::string id(installed.result().at("studio").at("id").as_string());
  const std::string rows = store_cli(data / "studios" / id / "data" / "stores" / "notes.sqlite",
                                     "SELECT count(*) FROM notes");
  if (rows != std::to_string(kRows)) return "rows: " + rows;
  const auto got = wire.call("studio.settings.get", json::Object{{"id", id}});
  if (!got.ok()) return "settings: " + json::to_string(got.reply);
  const std::string size = json::to_string(got.result().at("values").at("size"));
  if (size != "20.0") return "the size is " + size;
  return {};
}

// Whether an install folder marked as holding kept data stands beside the kept folder.
bool marked_beside_kept(const fs::path& data) {
  std::error_code ec;
  if (!fs::exists(kept_folder(data), ec)) return false;
  for (auto it = fs::directory_iterator(data / "studios", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (fs::exists(it->path() / ".kept-origin", ec)) return true;
  }
  return false;
}

// Watches for the moment the install marks its folder, the beginning of taking the kept data back:
// the moment, or none when the kept folder went before the watch saw the marker (on a machine with
// few cores the whole window can pass between two looks) or nothing came within 20 s. The watch
// yields between looks, so that it never keeps the runtime from the core it needs.
std::optional<std::chrono::steady_clock::time_point> marked_at(const fs::path& data) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (marked_beside_kept(data)) return std::chrono::steady_clock::now();
    std::error_code ec;
    if (!fs::exists(kept_folder(data), ec)) return std::nullopt;
    std::this_thread::yield();
  }
  return std::nullopt;
}

class StudioKeptKillE2E : public ::testing::Test {
 protected:
  TempDir scratch;
};

TEST_F(StudioKeptKillE2E, AReinstallKilledInItsFirstTwentyMillisecondsOfTakingKeptDataLosesNothing) {
  const StorePackage first = pack_kept(scratch.path(), false);
  const StorePackage upgrade = pack_kept(scratch.path(), true);
  const fs::path pristine = scratch.path() / "pristine";
  keep_studio(pristine, first);
  if (HasFatalFailure()) return;

  for (const StorePackage* again : {&first, &upgrade}) {
    SCOPED_TRACE(again == &first ? "the same package" : "an upgrade");
    int marked = 0;
    int unseen = 0;
    for (int step = 0; step <= 80; ++step) {
      const auto delay = std::chrono::microseconds(250 * step);
      SCOPED_TRACE("killed " + std::to_string(delay.count()) + " us after the install marked its folder");
      TempDir data;
      fs::copy(pristine, data.path(), fs::copy_options::recursive);
      {
        Installed wire(data.path());
        ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
        wire.program().send(request("kill", "studio.package.install", json::Object{{"path", again->file.string()}}));
        // Unseen, the kill comes after the window; what comes back is checked all the same.
        const auto began = marked_at(data.path());
        if (began) {
          std::this_thread::sleep_until(*began + delay);
        } else {
          ++unseen;
        }
        wire.program().kill();
      }
      if (marked_beside_kept(data.path())) ++marked;
      EXPECT_EQ(taken_back(data.path(), *again), "");
    }
    // How many kills the window between the marker and the kept folder's removal caught.
    std::cout << "kills that left the marked folder beside the kept one: " << marked << " of 81 (" << unseen
              << " installs took the kept data back before the watch saw them begin)\n";
  }
}

// The state such a kill leaves, made by hand: the install folder with its marker and nothing else,
// no settings row under its id, the kept folder whole. The start gives the folder up and keeps the
// kept settings; the next install has them.
TEST_F(StudioKeptKillE2E, AMarkedFolderWithoutSettingsLeavesTheKeptSettingsAlone) {
  const StorePackage first = pack_kept(scratch.path(), false);
  TempDir data;
  keep_studio(data.path(), first);
  if (HasFatalFailure()) return;
  const fs::path marked = data.path() / "studios" / "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
  ts::write_folder(marked, {{".kept-origin", std::string(kStudioId)}});
  {
    Installed wire(data.path());
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
  }
  EXPECT_FALSE(fs::exists(marked));
  EXPECT_EQ(ts::read_bytes(kept_folder(data.path()) / "settings.json"), kKeptSettings);
  EXPECT_EQ(taken_back(data.path(), first), "");
}

}  // namespace
}  // namespace kovra::e2e
