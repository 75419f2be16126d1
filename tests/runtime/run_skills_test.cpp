// Skill binding of a hosted run: the run's tool families, the selection by precedence among
// installed skills, and the refusal to resume a run whose skills came from the cloud.

#include <gtest/gtest.h>

#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/agent_skills/revision_rules.hpp"
#include "kovra/runtime/session/engine_run.hpp"
#include "kovra/runtime/session/run_skills.hpp"
#include "kovra/runtime/session/studio_preload.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::session {
namespace {

using store::testing::open_state;
using store::testing::rows_of;
using store::testing::TempDir;

// Follows skills from the tools a run has to the rows stored for it. Capabilities and permissions
// become a list of family names, and the selection drops installed skills that need a family
// outside such a list. The preload checks cover which skill texts fit and which label a source
// gets. The resume test works on a real state database, where a run's skills are bound first and
// the old run's are carried over afterwards; the other tests need no store.
TEST(RunSkills, FamiliesInTheirOrderAndOnlyWhenAsked) {
  struct Case {
    std::string name;
    bool browser;
    bool computer;
    bool vision;
    bool desktop;
    bool folder;
    protocol::ShellAccess shell;
    bool draft;
    std::vector<std::string> families;
    bool helper_asked;
    bool draft_asked;
  };
  using S = protocol::ShellAccess;
  // The computer family takes the capability, vision and the desktop grant together: the second
  // case lacks vision, the third the desktop grant, and neither calls the helper lookup. In the
  // third case the draft answer would be yes, but with no folder it isn't asked for.
  const std::vector<Case> cases = {
      {"everything",
       true,
       true,
       true,
       true,
       true,
       S::host,
       true,
       {"browser", "computer", "files", "shell", "studio_draft"},
       true,
       true},
      {"computer without vision never looks for the helper",
       false,
       true,
       false,
       true,
       false,
       S::disabled,
       false,
       {},
       false,
       false},
      {"sandboxed shell without a folder",
       true,
       true,
       true,
       false,
       false,
       S::sandbox,
       true,
       {"browser", "shell"},
       false,
       false},
      {"folder that is no draft", false, false, false, false, true, S::disabled, false, {"files"}, false, true},
  };
  for (const auto& c : cases) {
    // Both flags are declared inside the loop, so a call made in one case can't count for the
    // next.
    bool helper_asked = false;
    bool draft_asked = false;
    FamilyInputs in;
    in.capabilities.browser = c.browser;
    in.capabilities.computer = c.computer;
    in.supports_vision = c.vision;
    in.permissions.desktop = c.desktop;
    if (c.folder) in.permissions.workspace = "/w";
    in.permissions.shell = c.shell;
    // The assignment yields true, so this one expression records the call and reports the helper
    // as found.
    in.helper_found = [&] { return helper_asked = true; };
    in.draft_for_root = [&](const std::string&) -> Result<bool> {
      draft_asked = true;
      return c.draft;
    };
    auto families = tool_families(in);
    ASSERT_TRUE(families) << c.name;
    // Compares the order as well as the names.
    EXPECT_EQ(*families, c.families) << c.name;
    EXPECT_EQ(helper_asked, c.helper_asked) << c.name;
    EXPECT_EQ(draft_asked, c.draft_asked) << c.name;
  }
}

InstalledSkill skill(std::string id, std::string source, std::string name, std::vector<std::string> needs = {},
                     bool enabled = true) {
  InstalledSkill s;
  s.descriptor.id = std::move(id);
  s.descriptor.source = std::move(source);
  s.descriptor.name = std::move(name);
  s.descriptor.required_capabilities = std::move(needs);
  // Every skill gets the same hash, so nothing in the expected selection can depend on it.
  s.hash = "h";
  s.enabled = enabled;
  return s;
}

TEST(RunSkills, SelectionKeepsOnePerNameByPrecedence) {
  // The shipped "report" stands before the Studio's, so taking the first of a name would pick the
  // wrong one.
  const std::vector<InstalledSkill> installed = {
      skill("a-builtin", "builtin", "report"),
      skill("b-studio", "studio-inst1", "report"),
      skill("c-person", "github", "tidy"),
      skill("d-person", "github", "tidy"),
      skill("e-computer", "github", "click", {"computer"}),
      skill("f-files", "github", "edit", {"files"}),
      skill("g-other-project", "project-x", "plan"),
      skill("h-project", "project-y", "plan2"),
      skill("i-cloud", "cloud", "remote"),
      skill("j-off", "github", "off", {}, false),
      skill("k-foreign-studio", "studio-inst9", "draw"),
  };
  // The second argument holds skill ids, not project sources: "h-project" is the id of the skill
  // whose source is "project-y". The third holds Studio install ids, so "inst1" admits the source
  // "studio-inst1" and leaves out "studio-inst9".
  const auto selected = select_skills(installed, {"h-project"}, {"inst1"}, {"browser", "files"});
  std::vector<std::string> ids;
  for (const auto& s : selected) ids.push_back(s.descriptor.id);
  // A Studio's skill beats the shipped one of the same name; between two installs the smaller id
  // wins; a skill needing an absent family, another project's skill, a cloud skill, a disabled
  // one and a Studio not attached to the run are left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"b-studio", "c-person", "f-files", "h-project"}));
}

// The name goes into both the call and the front matter of SKILL.md, so the two agree. Installed
// from "github" as "local", the skill gets the id "github:local".
agent_skills::SkillRevision revision(const std::string& source, const std::string& name) {
  const std::string text = "---\nname: " + name + "\ndescription: Does " + name + ".\n---\nSteps.\n";
  return agent_skills::SkillRevision::from_files(source, name, "", {{"SKILL.md", text}}).value();
}

// A skill too large on its own, or for what is left of the total, is skipped and a later one may
// still fit; both limits are inclusive.
TEST(RunSkills, StudioPreloadKeepsToItsBudgetAndNamesEachSource) {
  using Lengths = std::vector<std::size_t>;
  // The first text is over the limit for one skill. The next two add up to 8000, and 300 more
  // would make 8300, over the total of 8192.
  EXPECT_EQ(preload_budget(Lengths{5000, 4000, 4000, 300}), (Lengths{1, 2}));
  // Two texts of 4096 fill the total exactly, so even a single further byte is left out.
  EXPECT_EQ(preload_budget(Lengths{4096, 4096, 1}), (Lengths{0, 1}));
  // 4097 is one too many for a single skill, while an empty text still counts as fitting.
  EXPECT_EQ(preload_budget(Lengths{4097, 10, 0}), (Lengths{1, 2}));

  // The second entry has a number where the name should be, so its label falls back to the plain
  // word Studio, as for an install id that isn't listed.
  const auto studios = json::parse(R"([{"install_id":"i1","studio":"Trang"},{"install_id":"i2","studio":3}])").value();
  struct Case {
    const char* source;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"studio-i1", "Đã nạp kỹ năng của Trang"},
      {"studio-i2", "Đã nạp kỹ năng của Studio"},
      {"studio-i9", "Đã nạp kỹ năng của Studio"},
      {"studio-", "Đã nạp kỹ năng tạo Studio"},
      {"builtin", "Đã nạp kỹ năng tạo Studio"},
  };
  for (const auto& c : cases) EXPECT_EQ(preload_label(c.source, studios), c.label) << c.source;
}

TEST(RunSkills, ResumeRefusesCloudSkillsBeforeCarryingAnything) {
  TempDir dir;
  auto store = open_state(dir / "state.sqlite");
  auto guard = lock_for_test(store);
  auto& db = guard.connection();
  ASSERT_TRUE(agent_skills::sqlite::install(db, kSkillScope, revision("github", "local")));
  ASSERT_TRUE(bind_selected(guard, kSkillScope, "old", *installed_skills(guard, kSkillScope), {}));
  // Marks the old run's skill active by hand; after the carry-over the new run's row must show the
  // same mark.
  ASSERT_TRUE(db.exec("UPDATE skill_snapshots SET active=1 WHERE run='old'"));
  ASSERT_TRUE(bind_selected(guard, kSkillScope, "new", *installed_skills(guard, kSkillScope), {}));
  ASSERT_TRUE(carry_over_skills(guard, "new", "old"));
  EXPECT_EQ(rows_of(db, "SELECT id, active FROM skill_snapshots WHERE run='new'"),
            std::vector<std::string>{"github:local|1"});

  const auto far = revision("cloud", "far");
  const std::string key = agent_skills::operations::revision_key(far.descriptor);
  ASSERT_TRUE(agent_skills::sqlite::install(db, kSkillScope, far));
  // The cloud skill's snapshot and its revocation share one key. The snapshot is inserted with 0
  // in its last column, so the refusal doesn't wait for the skill to have been active.
  ASSERT_TRUE(db.exec("INSERT INTO skill_snapshots VALUES('old','cloud:far','" + key + "',0);"
                      "INSERT INTO skill_access_revocations VALUES('old','cloud:far','" + key + "');"));
  ASSERT_TRUE(bind_selected(guard, kSkillScope, "newer", *installed_skills(guard, kSkillScope), {}));
  // Kept to compare after the refusal: the local skill could be carried over by itself, so
  // unchanged rows show that nothing was carried before the cloud skill was found.
  const auto before = rows_of(db, "SELECT * FROM skill_snapshots WHERE run='newer'");
  auto refused = carry_over_skills(guard, "newer", "old");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kCloudResumeUnavailable);
  EXPECT_EQ(rows_of(db, "SELECT * FROM skill_snapshots WHERE run='newer'"), before);
  EXPECT_EQ(rows_of(db, "SELECT count(*) FROM skill_resume_bindings WHERE run='newer'"), std::vector<std::string>{"0"});
}

TEST(RunSkills, BlankMaintenancePromptAsksForTheCompaction) {
  struct Case {
    std::string prompt;
    bool maintenance;
    std::string begun;
  };
  // Blank includes the ideographic space U+3000, not just ASCII blanks. Outside maintenance a
  // blank prompt passes through unchanged, and in maintenance a prompt with words keeps them.
  const std::vector<Case> cases = {
      {"", true, std::string(kMaintenancePrompt)},
      {" \t\u3000", true, std::string(kMaintenancePrompt)},
      {"Keep the decisions", true, "Keep the decisions"},
      {"  ", false, "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(begin_prompt(c.prompt, c.maintenance), c.begun) << c.prompt;
}

}  // namespace
}  // namespace kovra::runtime::session
