// Which level a release records for each backup its installation took.

#include <gtest/gtest.h>

#include "kovra/runtime/studios/release_backups.hpp"

namespace kovra::runtime::studios {
namespace {

// Checks that taken_for_backup finds the level recorded for a backup by comparing its id with a
// list of id and level pairs, and gives nothing when no pair matches. made_backup fills in only
// the store and the id, the two values that the result must carry over.
studio_stores::StoreBackup made_backup(std::string store, std::string id) {
  studio_stores::StoreBackup out;
  out.store = std::move(store);
  out.id = std::move(id);
  return out;
}

TEST(ReleaseBackups, TheFirstEntryWithTheSameBytesGivesTheLevel) {
  const std::string a = "20250314T101530.123Z-before-migration-3fa9c1.sqlite";
  const std::string upper = "20250314T101530.123Z-before-migration-3FA9C1.sqlite";
  // The same id is listed with levels 2 and 5, and the earlier pair wins. The first pair differs
  // from it only in letter case, so a comparison that ignored case would give 9.
  const std::vector<std::pair<std::string, std::uint32_t>> levels{{upper, 9}, {a, 2}, {a, 5}};
  struct Case {
    std::string name;
    std::string id;
    std::vector<std::pair<std::string, std::uint32_t>> levels;
    std::optional<std::int64_t> level;
  };
  const std::vector<Case> cases{
      {"first of two entries", a, levels, 2},
      {"letter case differs", "20250314T101530.123Z-before-migration-3fa9c2.sqlite", levels, std::nullopt},
      {"other case matches its own entry", upper, levels, 9},
      {"no entries", a, {}, std::nullopt},
      {"a prefix is no match", a.substr(0, 20), levels, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto taken = taken_for_backup(c.levels, made_backup("notes", c.id));
    ASSERT_EQ(taken.has_value(), c.level.has_value());
    // The cases without a level end here, since there is no entry to read.
    if (!taken) continue;
    EXPECT_EQ(taken->store, "notes");
    EXPECT_EQ(taken->id, c.id);
    EXPECT_EQ(taken->level, *c.level);
  }
}

}  // namespace
}  // namespace kovra::runtime::studios
