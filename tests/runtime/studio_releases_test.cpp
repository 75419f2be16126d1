// Kept releases: the five newest rows of an install stay, the size budget spares the newest file,
// and the restore plan finds the backup an older release's data needs.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/studios/install_commit.hpp"
#include "kovra/runtime/studios/release_registry.hpp"
#include "kovra/runtime/studios/release_versions.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;

// Checks what is kept of an install's earlier releases and how to go back to one. record_release
// writes a row and returns the digests still in use, over_budget picks package files to delete by
// size, and restore_plan matches the store levels a release needs with the backups that later
// releases recorded. Only the row tests need a database, so only they use the fixture, whose
// releases leave the sequence number at 0 for the registry to assign.
struct Releases : ::testing::Test, runtime::testing::MethodFixture {
  StudioRelease release(const std::string& install, const std::string& digest) {
    return StudioRelease{install, 0, "1.0.0", digest, "2026-01-01T00:00:00+00:00", json::Object{{"notes", 1}}, {}};
  }
};

TEST_F(Releases, ASixthReleaseDropsTheOldestRowOfThatInstallOnly) {
  auto guard = lock_for_test(*services->store);
  auto& db = guard.connection();
  ASSERT_TRUE(record_release(db, release("other", "x")));
  std::vector<std::string> kept;
  // The digest a is recorded as rows 1 and 3. Row 1 is dropped when the sixth arrives, yet a stays
  // in the returned list because row 3 still refers to it; without that its package would look
  // unused.
  for (const std::string digest : {"a", "b", "a", "c", "d", "e"}) {
    auto recorded = record_release(db, release("i1", digest));
    ASSERT_TRUE(recorded) << recorded.error().message;
    kept = *recorded;
  }
  // Rows 2 to 6 stay: b a c d e; each digest once, newest first.
  EXPECT_EQ(kept, (std::vector<std::string>{"e", "d", "c", "a", "b"}));
  auto rows = list_releases(db, "i1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 5u);
  // Numbers run per install: the sixth row of i1 is 6 even though a row of another install was
  // written before it.
  EXPECT_EQ(rows->front().seq, 6);
  EXPECT_EQ(rows->back().seq, 2);
  EXPECT_EQ(json::to_string(json::Value(rows->front().levels)), R"({"notes":1})");
  ASSERT_EQ(list_releases(db, "other")->size(), 1u);

  // A row that does not read fails the list rather than reading as a release without data.
  ASSERT_TRUE(db.exec("UPDATE studio_releases SET backups='{}' WHERE install_id='other'"));
  EXPECT_FALSE(list_releases(db, "other"));
}

TEST(ReleaseBudget, FilesPastTheBudgetGoButNeverTheNewestRowsFile) {
  store::testing::TempDir dir;
  // resize_file sets the length without writing content, enough for a check that looks at sizes.
  auto file = [&](const std::string& digest, std::uintmax_t size) {
    std::ofstream(dir.path() / (digest + ".qxstudio")).close();
    fs::resize_file(dir.path() / (digest + ".qxstudio"), size);
  };
  file("new", 900);
  file("mid", 900);
  file("old", 900);
  file("huge", 5000);
  struct Case {
    const char* name;
    std::vector<std::string> newest_first;
    std::vector<std::string> deleted;
  };
  const std::vector<Case> cases = {
      {"the third of three goes", {"new", "mid", "old"}, {"old"}},
      {"a missing file neither counts nor goes", {"new", "gone", "mid"}, {}},
      {"one release past the budget alone stays", {"huge"}, {}},
      {"the newest stays though it alone is past it", {"huge", "new"}, {"new"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> deleted;
    // With a budget of 2000, new and mid add up to 1800 and fit, and old would make 2700, so it
    // goes. The 5000 of huge is over the budget on its own but stays as the newest, which leaves
    // no room for new after it.
    for (const auto& path : over_budget(dir.path(), c.newest_first, 2000)) deleted.push_back(path.stem().string());
    EXPECT_EQ(deleted, c.deleted) << c.name;
  }
}

studio_stores::StoreBackup backup(const std::string& store, const std::string& id) {
  studio_stores::StoreBackup out;
  out.store = store;
  out.id = id;
  return out;
}

TEST(RestorePlan, TheNewestBackupTakenAtTheReleasesLevelIsChosen) {
  StudioRelease older{"i1", 1, "1.0.0", "d1", "t", json::Object{{"notes", 1}, {"tags", 2}}, {}};
  // The backups hang on the newer release, because its installation took them before moving the
  // data on. A plan for the older release therefore has to search the whole list, not just its
  // target.
  StudioRelease newer{"i1", 2, "1.1.0", "d2", "t", json::Object{{"notes", 2}, {"tags", 2}},
                      {Taken{"notes", "b1", 1}, Taken{"notes", "b3", 1}, Taken{"notes", "b2", 0}}};
  const std::vector<StudioRelease> releases{newer, older};
  // The tags backup has the same id as a notes one, so a match on the id alone would find two.
  const std::vector<studio_stores::StoreBackup> on_disk{backup("notes", "b1"), backup("notes", "b3"),
                                                        backup("tags", "b3"), backup("notes", "b2")};
  struct Case {
    const char* name;
    studio_stores::StoreLevels levels;
    std::vector<studio_stores::StoreBackup> backups;
    std::string chosen;  // "" for no entry; "!" for the failure
  };
  // Going back needs notes at level 1. Both b1 and b3 were taken there and b3 is the greater id;
  // b2 was taken at level 0 and does not fit. In the last case only b2 is on disk, and the plan
  // fails rather than restore data of another level.
  const std::vector<Case> cases = {
      {"moved past: the greatest matching id", {{"notes", 2}, {"tags", 2}}, on_disk, "b3"},
      {"at the release's level: nothing to do", {{"notes", 1}, {"tags", 2}}, on_disk, ""},
      {"no current levels: nothing to do", {{"notes", std::nullopt}}, on_disk, ""},
      {"the backup file is gone", {{"notes", 2}}, {backup("notes", "b2")}, "!"},
  };
  for (const auto& c : cases) {
    auto plan = restore_plan(releases, older, c.levels, c.backups);
    if (c.chosen == "!") {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error().message, kVersionDataUnavailable) << c.name;
      continue;
    }
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().message;
    if (c.chosen.empty()) {
      EXPECT_TRUE(plan->empty()) << c.name;
      continue;
    }
    // Tags is at level 2 both now and in the older release, so only notes gets an entry.
    ASSERT_EQ(plan->size(), 1u) << c.name;
    EXPECT_EQ((*plan)[0].store, "notes") << c.name;
    EXPECT_EQ((*plan)[0].backup.id, c.chosen) << c.name;
  }
}

}  // namespace
}  // namespace kovra::runtime::studios
