// Uninstall failures over a real state database and Studios folder: a failure after the data
// folders moved aside and before the install row went puts them back, so a repeat finds them; what
// a kill at such a moment leaves is given back by a start or a repeat, never discarded.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kovra/runtime/skills/skill_service.hpp"
#include "kovra/runtime/studios/core_usage.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInstall = "3b6c1e9e-0d2f-4a51-9a43-1f6a7e2c9d10";
constexpr std::string_view kManifest =
    R"({"contract":1,"id":"com.example.notes","name":{"en":"Notes"},"version":"1.0.0",)"
    R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}}})";

struct StudioUninstall : ::testing::Test, runtime::testing::MethodFixture {
  StudioUninstall() {
    exec("INSERT INTO studio_installs VALUES('" + std::string(kInstall) + "','com.example.notes','1.0.0','d0','" +
         std::string(kManifest) + "',NULL,'{}','x','x')");
    // The fixture's services have no data folder; the Studios root goes into its own one.
    subsystems->studios->root = dir / "studios";
    root = subsystems->studios->root;
    fs::create_directories(root / kInstall / "data");
    fs::create_directories(root / kInstall / "backups");
    std::ofstream(root / kInstall / "data" / "notes.sqlite") << "rows";
  }
  std::string uninstall() {
    return call("studio.uninstall", json::Object{{"id", std::string(kInstall)}, {"keep_data", true}});
  }
  static std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path root;
};

TEST_F(StudioUninstall, AFailedRowDeletionPutsTheMovedFoldersBack) {
  exec("CREATE TRIGGER keep_row BEFORE DELETE ON studio_installs BEGIN SELECT RAISE(ABORT,'row held'); END");
  EXPECT_NE(uninstall().find("row held"), std::string::npos);
  EXPECT_TRUE(fs::exists(root / kInstall / "data" / "notes.sqlite"));
  EXPECT_TRUE(fs::exists(root / kInstall / "backups"));
  EXPECT_FALSE(fs::exists(root / ".kept" / "com.example.notes" / "data"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM studio_installs"), std::vector<std::string>{"1"});

  // The repeat starts from the same state and keeps the data.
  exec("DROP TRIGGER keep_row");
  EXPECT_EQ(uninstall(), R"({"removed":true,"kept_data":true})");
  EXPECT_TRUE(fs::exists(root / ".kept" / "com.example.notes" / "data" / "notes.sqlite"));
  EXPECT_TRUE(fs::exists(root / ".kept" / "com.example.notes" / "backups"));
  EXPECT_FALSE(fs::exists(root / kInstall));
}

// A kept folder while the Studio is installed: an uninstall killed after its moves left the data
// there and no start could give it back yet. The repeat takes back what the install lacks before it
// makes the kept folder afresh; what the install has of its own replaces the kept one.
TEST_F(StudioUninstall, ARepeatKeepsTheDataAKilledUninstallLeftInTheKeptFolder) {
  struct Case {
    const char* name;
    bool install_has_data;
  };
  for (const Case& c : {Case{"moved aside, not given back", false}, Case{"the install has its own", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path kept = root / ".kept" / "com.example.notes";
    fs::create_directories(kept / "data");
    std::ofstream(kept / "data" / "notes.sqlite") << "kept rows";
    if (!c.install_has_data) fs::remove_all(root / kInstall / "data");
    exec("INSERT OR IGNORE INTO studio_installs VALUES('" + std::string(kInstall) +
         "','com.example.notes','1.0.0','d0','" + std::string(kManifest) + "',NULL,'{}','x','x')");
    EXPECT_EQ(uninstall(), R"({"removed":true,"kept_data":true})");
    EXPECT_EQ(text_of(kept / "data" / "notes.sqlite"), c.install_has_data ? "rows" : "kept rows");
    EXPECT_TRUE(fs::exists(kept / "backups"));
    EXPECT_FALSE(fs::exists(root / kInstall));
    // The next case starts from the fixture's install again.
    fs::create_directories(root / kInstall / "data");
    fs::create_directories(root / kInstall / "backups");
    std::ofstream(root / kInstall / "data" / "notes.sqlite") << "rows";
  }
}

TEST_F(StudioUninstall, ACoreServingARunIsNotStopped) {
  auto serving = enter_core_call(subsystems->studios, std::string(kInstall), /*from_run=*/true, false);
  EXPECT_NE(uninstall().find("studio_in_use"), std::string::npos);
  EXPECT_TRUE(fs::exists(root / kInstall / "data" / "notes.sqlite"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM studio_installs"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace kovra::runtime::studios

#include "kovra/runtime/studios/reconcile.hpp"

namespace kovra::runtime::studios {
namespace {

TEST_F(StudioUninstall, AtStartAnInstalledStudioTakesBackItsKeptDataAndSettings) {
  const fs::path kept = root / ".kept" / "com.example.notes";
  fs::remove_all(root / kInstall / "data");
  fs::create_directories(kept / "data");
  std::ofstream(kept / "data" / "notes.sqlite") << "kept rows";
  std::ofstream(kept / "settings.json") << R"({"studio":{"size":10.0},"desktop":{"mode":"panel","bad":1}})";
  auto reconciled = runtime.block_on(reconcile_installs(subsystems->studios, services));
  ASSERT_TRUE(reconciled) << reconciled.error().message;
  std::ifstream restored(root / kInstall / "data" / "notes.sqlite");
  std::string text((std::istreambuf_iterator<char>(restored)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "kept rows");
  // The install's own backups folder stays; the kept folder goes.
  EXPECT_TRUE(fs::exists(root / kInstall / "backups"));
  EXPECT_FALSE(fs::exists(kept));
  // A desktop member that does not read gives unset desktop settings, the values stay.
  EXPECT_EQ(rows("SELECT studio||' '||desktop FROM studio_settings"), std::vector<std::string>{R"({"size":10.0} {})"});
}

// A first install killed between its commit and the removal of its kept-data marker, then an
// uninstall killed after its rows went and before its folder did. The start between the two takes
// the marker away, so the last start removes the folder and leaves the kept settings as they were.
TEST_F(StudioUninstall, AStartTakesTheKeptDataMarkerFromACommittedInstall) {
  std::ofstream(root / kInstall / ".kept-origin") << "com.example.notes";
  auto first = runtime.block_on(reconcile_installs(subsystems->studios, services));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(fs::exists(root / kInstall / ".kept-origin"));
  EXPECT_TRUE(fs::exists(root / kInstall / "data" / "notes.sqlite"));

  const fs::path kept = root / ".kept" / "com.example.notes";
  fs::create_directories(kept);
  fs::rename(root / kInstall / "data", kept / "data");
  fs::rename(root / kInstall / "backups", kept / "backups");
  const std::string settings = R"({"studio":{"size":10.0},"desktop":{}})";
  std::ofstream(kept / "settings.json") << settings;
  exec("DELETE FROM studio_installs");
  auto last = runtime.block_on(reconcile_installs(subsystems->studios, services));
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_FALSE(fs::exists(root / kInstall));
  EXPECT_EQ(text_of(kept / "settings.json"), settings);
  EXPECT_EQ(text_of(kept / "data" / "notes.sqlite"), "rows");
}

}  // namespace
}  // namespace kovra::runtime::studios
