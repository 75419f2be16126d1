// The built-in skill sync of the state database's open.

#include <gtest/gtest.h>

#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/runtime/session/builtin_skill.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::session {
namespace {

using store::testing::open_state;
using store::testing::rows_of;
using store::testing::TempDir;
using Rows = std::vector<std::string>;

// Checks how opening a state database brings the skill registry in line with the built-in skill,
// and what a direct call to set_skill_enabled does when it fails or has nothing to change. Skills
// made here as "builtin" or "local" are installed next to the current one, and the registry rows
// are then compared as "id|enabled". The source matters, since it forms the first part of the id
// and decides whether the sync removes the entry.
agent_skills::SkillRevision skill(const std::string& source, const std::string& name) {
  const std::string text = "---\nname: " + name + "\ndescription: Does " + name + ".\n---\nSteps.\n";
  return agent_skills::SkillRevision::from_files(source, name, "", {{"SKILL.md", text}}).value();
}

constexpr std::string_view kRegistry = "SELECT id, enabled FROM skill_registry WHERE scope='desktop' ORDER BY id";

TEST(BuiltinSkill, OpeningReplacesAnOlderBuiltinAndEnablesTheCurrentOne) {
  TempDir dir;
  {
    auto store = open_state(dir / "state.sqlite");
    auto guard = lock_for_test(store);
    auto& db = guard.connection();
    EXPECT_EQ(rows_of(db, kRegistry), Rows{"builtin:create-studio|1"});
    // Three differences are left for the next open: an outdated built-in, a local skill that must
    // survive, and the current built-in switched off.
    ASSERT_TRUE(agent_skills::sqlite::install(db, "desktop", skill("builtin", "older")));
    ASSERT_TRUE(agent_skills::sqlite::install(db, "desktop", skill("local", "mine")));
    ASSERT_TRUE(agent_skills::sqlite::set_enabled(db, "desktop", "builtin:create-studio", false));
  }
  // The first store went out of scope with its block, so this is a second open of the same file
  // and runs the sync again.
  auto store = open_state(dir / "state.sqlite");
  auto guard = lock_for_test(store);
  EXPECT_EQ(rows_of(guard.connection(), kRegistry), (Rows{"builtin:create-studio|1", "local:mine|1"}));
  // Only the registry entry of the older built-in goes; its revision row stays.
  EXPECT_EQ(rows_of(guard.connection(), "SELECT count(*) FROM skill_revisions WHERE id='builtin:older'"), Rows{"1"});
}

TEST(BuiltinSkill, AnEnableThatChangesNoRowLeavesEverythingAsItWas) {
  TempDir dir;
  auto store = open_state(dir / "state.sqlite");
  auto guard = lock_for_test(store);
  auto& db = guard.connection();
  ASSERT_TRUE(agent_skills::sqlite::install(db, "desktop", skill("builtin", "older")));
  // RAISE(IGNORE) in a BEFORE trigger skips the row without an SQL error, so the update succeeds
  // with no row changed. A TEMP trigger exists only on its own connection, so the call under test
  // has to use this same db.
  ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER skip_enable BEFORE UPDATE OF enabled ON skill_registry "
                      "BEGIN SELECT RAISE(IGNORE); END"));
  const auto before = rows_of(db, kRegistry);
  const auto refused = set_skill_enabled(db);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, agent_skills::sqlite::kUnavailable);
  EXPECT_EQ(rows_of(db, kRegistry), before);
  // Autocommit being on shows that the refused call left no transaction open.
  EXPECT_TRUE(db.autocommit());
}

TEST(BuiltinSkill, OpeningRewritesOnlyAStoredBuiltinThatDiffers) {
  TempDir dir;
  auto store = open_state(dir / "state.sqlite");
  auto guard = lock_for_test(store);
  auto& db = guard.connection();
  // total_changes() counts the rows written since the connection opened, so an equal count rules
  // out even a write that stores the same value again.
  constexpr std::string_view kChanges = "SELECT total_changes()";
  constexpr std::string_view kBundle = "SELECT bundle='{}' FROM skill_revisions WHERE id='builtin:create-studio'";
  const auto synced = rows_of(db, kChanges);
  ASSERT_TRUE(set_skill_enabled(db));
  EXPECT_EQ(rows_of(db, kChanges), synced);
  ASSERT_TRUE(db.exec("UPDATE skill_revisions SET bundle='{}' WHERE id='builtin:create-studio'"));
  ASSERT_TRUE(set_skill_enabled(db));
  // The query yields 1 while the bundle is still '{}', so "0" means that it was written anew.
  EXPECT_EQ(rows_of(db, kBundle), Rows{"0"});
  EXPECT_EQ(rows_of(db, kRegistry), Rows{"builtin:create-studio|1"});
}

}  // namespace
}  // namespace kovra::runtime::session
