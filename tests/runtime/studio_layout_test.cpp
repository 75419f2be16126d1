// The Studio service's on-disk layout: path functions that refuse a text that is not one path
// component, the pruning of a releases folder, and the expiry of install plans on a clock of the
// test's own.

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kovra/base/async/clock.hpp"
#include "kovra/runtime/studios/install_plans.hpp"
#include "kovra/runtime/studios/prune_dir.hpp"
#include "kovra/runtime/studios/staging.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/store_env.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the file-system side of the Studio service: how paths are built from ids, which files
// pruning leaves, how store entries are written, what a private folder must be, and when install
// plans expire. The tests work in temporary folders, except those that only compare path and JSON
// text. Expiry takes its time as an argument, and removing a plan from the table also removes its
// staging folder.
void touch(const fs::path& file) { std::ofstream(file) << "x"; }

TEST(StudioPaths, JoinOneComponentEachAndRefuseAnyOther) {
  auto clock = std::make_shared<async::ManualClock>();
  const StudioService service("/d", nullptr, clock);
  EXPECT_EQ(service.root, fs::path("/d/studios"));
  EXPECT_EQ(data_dir(service, "i1").value(), fs::path("/d/studios/i1/data"));
  EXPECT_EQ(backups_dir(service, "i1").value(), fs::path("/d/studios/i1/backups"));
  EXPECT_EQ(packages_dir(service, "i1", "ab12").value(), fs::path("/d/studios/i1/packages/ab12"));
  EXPECT_EQ(releases_dir(service, "i1").value(), fs::path("/d/studios/i1/releases"));
  EXPECT_EQ(release_package_path("/r", "ab12").value(), fs::path("/r/ab12.qxstudio"));
  EXPECT_EQ(kept_dir(service, "com.example.notes").value(), fs::path("/d/studios/.kept/com.example.notes"));
  // The last text needs its explicit length: built from the literal alone it would stop at the NUL
  // and become the valid component "a".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(data_dir(service, bad));
    EXPECT_FALSE(packages_dir(service, "i1", bad));
    EXPECT_FALSE(release_package_path("/r", bad));
    EXPECT_FALSE(kept_dir(service, bad));
    EXPECT_FALSE(staging_dir(service, bad));
    EXPECT_EQ(data_dir(service, bad).error().code, "invalid_input");
  }
}

TEST(StudioPaths, PruningKeepsTheListedReleasesAndEveryFolder) {
  store::testing::TempDir dir;
  // A folder that does not exist is passed over without an exception.
  prune_dir_except(dir.path() / "missing", std::vector<std::string>{"A"});
  for (const char* name : {"A.qxstudio", "A", "B.qxstudio", "notes.txt", ".qxstudio"}) touch(dir.path() / name);
  fs::create_directory(dir.path() / "B");
  // The list holds digests without an extension. The plain file A stays beside A.qxstudio, while
  // B.qxstudio, notes.txt and the bare .qxstudio go; the folder B stays although its name is not
  // listed.
  prune_dir_except(dir.path(), std::vector<std::string>{"A"});
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"A", "A.qxstudio", "B"}));
}

TEST(StudioPaths, StoreEntriesFollowTheManifestAndALaterKeyReplacesInPlace) {
  using studio_contract::StudioStoreKind;
  // The key notes comes twice. Its second entry replaces the sqlite value with the folder one but
  // keeps the first position, so notes is still written before files.
  const std::vector<studio_contract::StudioStore> stores = {
      {"notes", StudioStoreKind::sqlite, "migrations/notes"},
      {"files", StudioStoreKind::folder, std::nullopt},
      {"notes", StudioStoreKind::folder, std::nullopt},
  };
  json::Object out;
  // The byte 0xff is never valid in UTF-8. It comes out as the replacement character, the bytes ef
  // bf bd, so the JSON text stays well formed.
  store_env_entries(std::string("/d/\xff"), stores, out);
  EXPECT_EQ(json::to_string(out), "{\"notes\":{\"kind\":\"folder\",\"path\":\"/d/\xef\xbf\xbd/stores/notes\"},"
                                  "\"files\":{\"kind\":\"folder\",\"path\":\"/d/\xef\xbf\xbd/stores/files\"}}");
  out.clear();
  // Alone, the first entry keeps its sqlite kind, and its path gains the .sqlite suffix that a
  // folder store lacks.
  store_env_entries("/d", {stores[0]}, out);
  EXPECT_EQ(json::to_string(out), R"({"notes":{"kind":"sqlite","path":"/d/stores/notes.sqlite"}})");
}

TEST(StudioStaging, APrivateFolderIsMadeOnceAndALinkIsRefused) {
  store::testing::TempDir dir;
  const fs::path made = dir.path() / "s";
  ASSERT_TRUE(ensure_private_dir(made));
  ::chmod(made.c_str(), 0755);
  // The second call meets an existing folder whose mode was widened to 0755 and must narrow it
  // again, not merely accept that it exists.
  ASSERT_TRUE(ensure_private_dir(made));
  struct stat info {};
  // lstat does not follow links, so the mode read is that of the entry itself.
  ASSERT_EQ(::lstat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // The link points at a folder that was just accepted, so only its being a link can cause the
  // refusal.
  fs::create_directory_symlink(made, dir.path() / "l");
  EXPECT_FALSE(ensure_private_dir(dir.path() / "l"));
  touch(dir.path() / "f");
  EXPECT_FALSE(ensure_private_dir(dir.path() / "f"));
}

TEST(StudioPlans, APlanExpiresOnlyPastHalfAnHourAndTakesItsFolderWithIt) {
  // Starting a day after the clock's zero keeps the earlier times used below, such as 40 minutes
  // before, on the positive side.
  const async::Instant start = async::Instant{} + 24h;
  // Exactly 1800 s is still valid; one nanosecond more is expired.
  EXPECT_FALSE(plan_expired(start, start + 1800s));
  EXPECT_TRUE(plan_expired(start, start + 1800s + 1ns));
  EXPECT_FALSE(plan_expired(start, start - 1h));  // a clock behind the plan: no age

  store::testing::TempDir dir;
  PlanTable table;
  // Each plan gets a staging folder with a file and a subfolder in it, so expiry has to remove a
  // whole tree and not just an empty folder.
  auto add = [&](const std::string& id, async::Instant created) {
    const fs::path staging = dir.path() / ("file-" + id);
    fs::create_directories(staging / "nested");
    touch(staging / "package.qxstudio");
    record_plan(table, InstallPlan{id, staging, staging / "package.qxstudio", json::Object{{"kind", "file"}}, created});
  };
  add("old", start - 31min);
  add("young", start - 29min);
  add("gone", start - 40min);
  fs::remove_all(dir.path() / "file-gone");  // a folder already removed is no failure
  // At this time old is 31 minutes of age, gone is 40 and young is 29, so only young may remain.
  expire_plans(table, start);
  EXPECT_FALSE(fs::exists(dir.path() / "file-old"));
  EXPECT_TRUE(fs::exists(dir.path() / "file-young" / "package.qxstudio"));
  EXPECT_FALSE(take_plan(table, "old"));
  EXPECT_FALSE(take_plan(table, "gone"));
  // Taking a plan hands it to the caller and removes it from the table, so one plan cannot be used
  // for two installs.
  auto young = take_plan(table, "young");
  ASSERT_TRUE(young);
  EXPECT_EQ(young->package_file, dir.path() / "file-young" / "package.qxstudio");
  EXPECT_FALSE(take_plan(table, "young"));  // taken once
}

}  // namespace
}  // namespace kovra::runtime::studios
