/*
 * Tests what a run may see of the skills installed in a scope, using a database fixture and direct
 * SQL to check or arrange rows. Binding copies the eligible skills of a scope into snapshot rows
 * for a run; reading, projection and access checks then work from those rows, even after the scope
 * changes. Resuming carries the active revisions of an earlier run into a newly bound one. The
 * tests therefore install first, bind next, and only then alter the scope or mark skills active.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_skills/revision_rules.hpp"
#include "kovra/agent_skills/run_snapshots.hpp"
#include "skill_store_fixture.hpp"

namespace kovra::agent_skills {
namespace {

using testing::skill;
using testing::SkillDb;
using Rows = std::vector<std::string>;
using Ids = std::vector<std::string>;

const std::string kAlways = "  kovra-load: always\n";
const std::string kShell = "  kovra-required-capabilities: shell\n";

// alpha (no needs), beta (needs shell), gamma (disabled), the system skill guide that always
// loads, the system skill notes that does not, and a builtin marked to always load.
SkillDb scope_with_skills() {
  SkillDb s;
  s.install(skill("alpha"));
  s.install(skill("beta", "local", kShell));
  s.install(skill("gamma"));
  EXPECT_TRUE(sqlite::set_enabled(s.db, "desktop", "local:gamma", false));
  s.install(skill("guide", "system", kAlways));
  // The capital letter matters: the value is compared exactly, so notes is bound but not loaded.
  s.install(skill("notes", "system", "  kovra-load: Always\n"));
  // The same marking on a builtin skill has no effect at binding; its snapshot row starts with
  // active 0, unlike the guide's.
  s.install(skill("maker", "builtin", kAlways));
  return s;
}

// No selection means every eligible skill, while an empty one means none. A failed ASSERT returns
// from this helper only, so the calling test goes on after reporting it.
void bind_run(SkillDb& s, std::string_view run, const Ids& capabilities = {},
          const std::optional<Ids>& selection = std::nullopt, std::string_view scope = "desktop") {
  auto bound = sqlite::bind_selected(s.db, scope, run, capabilities, selection);
  ASSERT_TRUE(bound) << bound.error().message;
}

std::string code_of(const Error& error) { return std::string(error_text(error)); }

TEST(RunSnapshots, BindKeepsEnabledSelectedAndCapableSkills) {
  struct Case {
    const char* what;
    Ids capabilities;
    std::optional<Ids> selection;
    Rows snapshot;  // id|active
  };
  // Beta drops out when shell is not offered, and ids in a selection that are disabled or unknown
  // are dropped without an error. An empty selection leaves out even the guide that always loads.
  const std::vector<Case> cases = {
      {"everything eligible", {"shell"}, std::nullopt,
       {"builtin:maker|0", "local:alpha|0", "local:beta|0", "system:guide|1", "system:notes|0"}},
      {"a capability missing", {"files"}, std::nullopt,
       {"builtin:maker|0", "local:alpha|0", "system:guide|1", "system:notes|0"}},
      {"empty selection", {"shell"}, Ids{}, {}},
      {"selection with a missing and a disabled id", {}, Ids{"local:alpha", "local:gamma", "local:nope"},
       {"local:alpha|0"}},
  };
  for (const auto& c : cases) {
    auto s = scope_with_skills();
    bind_run(s, "run", c.capabilities, c.selection);
    EXPECT_EQ(s.rows("SELECT id, active FROM skill_snapshots WHERE run='run' ORDER BY id"), c.snapshot) << c.what;
    // The run is recorded in each case, also when it holds no skills. That keeps a run bound to
    // nothing apart from a run never bound.
    EXPECT_EQ(s.rows("SELECT scope FROM skill_runs WHERE run='run'"), Rows{"desktop"}) << c.what;
  }
}

TEST(RunSnapshots, TheFirstBindingStands) {
  auto s = scope_with_skills();
  bind_run(s, "run", {"shell", "files"}, Ids{"local:alpha"});
  // Repeating the binding with other capabilities and no selection succeeds but changes nothing,
  // as the rows below show. Only a different scope is an error.
  bind_run(s, "run", {}, std::nullopt);
  const auto moved = sqlite::bind_selected(s.db, "other", "run", Ids{}, std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(code_of(moved.error()), sqlite::kRunScopeChanged);
  EXPECT_EQ(s.rows("SELECT scope, capabilities FROM skill_runs"), Rows{R"(desktop|["shell","files"])"});
  EXPECT_EQ(s.rows("SELECT id FROM skill_snapshots"), Rows{"local:alpha"});
}

TEST(RunSnapshots, AccessEndsForGoodWhenAnActiveSkillIsWithdrawn) {
  auto s = scope_with_skills();
  // A run without a binding holds no skill that could be withdrawn, so access is granted.
  EXPECT_TRUE(sqlite::ensure_access(s.db, "unbound"));
  bind_run(s, "run");
  EXPECT_TRUE(sqlite::ensure_access(s.db, "run"));
  // Withdraws the guide, the one skill that binding made active in this run.
  ASSERT_TRUE(sqlite::revoke_source(s.db, "desktop", "system"));
  for (int round = 0; round < 2; ++round) {
    const auto refused = sqlite::ensure_access(s.db, "run");
    ASSERT_FALSE(refused);
    EXPECT_EQ(code_of(refused.error()), sqlite::kAccessRevoked);
    // Installing the guide again must not reopen the run: the second round expects the same
    // refusal, so the withdrawal is remembered for the run and not worked out from what is
    // installed now.
    s.install(skill("guide", "system", kAlways));
  }
}

TEST(RunSnapshots, ARunReadsTheRevisionItWasBoundTo) {
  auto s = scope_with_skills();
  bind_run(s, "run", {}, Ids{"local:alpha", "system:guide"});
  // A newer alpha takes over in the scope and is then removed, so neither the current revision nor
  // an installed skill could supply the steps the run was bound to.
  s.install(revision_of(testing::SkillSpec{"local", "alpha", "alpha", "2", "", "Newer steps.\n"}));
  ASSERT_TRUE(sqlite::remove(s.db, "desktop", "local:alpha"));
  const auto held = sqlite::snapshot(s.db, "run", "local:alpha");
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(*held, skill("alpha"));

  struct Case {
    const char* run;
    const char* message;
  };
  for (const Case c : {Case{"run", "No skill \"local:x\" in this run. Use one of these skill_id values: local:alpha, "
                                   "system:guide."},
                       Case{"unbound", "No skill \"local:x\" in this run, and no skill can be loaded in it."}}) {
    const auto missing = sqlite::snapshot_raw(s.db, c.run, "local:x");
    ASSERT_FALSE(missing) << c.run;
    // The error carries a structured record, which lets the test check the code and the full
    // message separately.
    const auto record = SkillError::of(missing.error());
    ASSERT_TRUE(record) << c.run;
    EXPECT_EQ(record->code, sqlite::kUnavailable);
    EXPECT_EQ(record->message, c.message);
  }

  // A stored bundle that no longer checks out is read raw but refused checked.
  ASSERT_TRUE(s.db.exec("UPDATE skill_revisions SET bundle=replace(bundle,'Does alpha.','Does beta.') "
                        "WHERE id='local:alpha'"));
  EXPECT_TRUE(sqlite::snapshot_raw(s.db, "run", "local:alpha"));
  EXPECT_FALSE(sqlite::snapshot(s.db, "run", "local:alpha"));
}

TEST(RunSnapshots, UnavailableNamesAtMostFortySkills) {
  SkillDb s;
  ASSERT_TRUE(s.db.exec("INSERT INTO skill_runs VALUES('run','desktop','[]')"));
  // Ids run from s100 to s144; three digits throughout make text order the same as number order.
  // The first forty end at s139.
  for (int i = 0; i < 45; ++i) {
    ASSERT_TRUE(s.db.exec("INSERT INTO skill_snapshots VALUES('run','s" + std::to_string(100 + i) + "','h',0)"));
  }
  const auto missing = sqlite::snapshot_raw(s.db, "run", "x");
  ASSERT_FALSE(missing);
  const auto message = SkillError::of(missing.error())->message;
  // The full stop after the id shows that s139 closes the list, with no hint of the five ids left
  // out.
  EXPECT_NE(message.find("s139."), std::string::npos) << message;
  EXPECT_EQ(message.find("s140"), std::string::npos) << message;
}

TEST(RunSnapshots, ProjectionOfActiveSkillsWithOneAddedOrLeftOut) {
  auto s = scope_with_skills();
  bind_run(s, "run", {"shell"});
  // Stands in for activating beta during the run. The guide is active already from the binding, so
  // two skills are now active.
  ASSERT_TRUE(s.db.exec("UPDATE skill_snapshots SET active=1 WHERE id='local:beta'"));
  const auto catalog = sqlite::catalog(s.db, "run");
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->size(), 5u);
  EXPECT_EQ(catalog->front().id, "builtin:maker");

  const auto names = [](const SkillContext& c) {
    Ids out;
    for (const auto& a : c.activated) out.push_back(a.id);
    return out;
  };
  struct Case {
    const char* what;
    std::optional<std::string_view> add;
    std::optional<std::string_view> leave_out;
    Ids activated;
  };
  // Adding and leaving out affect the returned context only: every case reads the same rows and
  // starts again from beta. An added skill appears once and in id order, so alpha comes before
  // beta.
  const std::vector<Case> cases = {
      {"as held", std::nullopt, std::nullopt, {"local:beta"}},
      {"an active one added again", "local:beta", std::nullopt, {"local:beta"}},
      {"one added", "local:alpha", std::nullopt, {"local:alpha", "local:beta"}},
      {"one left out", std::nullopt, "local:beta", {}},
  };
  for (const auto& c : cases) {
    const auto got = sqlite::projected(s.db, "run", c.add, c.leave_out);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    EXPECT_EQ(names(*got), c.activated) << c.what;
    // The preloaded guide is guidance, never an activated block.
    EXPECT_NE(got->catalog_text.find("Built-in guidance"), std::string::npos) << c.what;
  }
  // Builds the same context by hand from the catalog and the two active revisions, to show that
  // the stored run gives nothing beyond what project makes of them, and that context is its text.
  const auto full = sqlite::projected(s.db, "run");
  const auto rebuilt =
      project(*catalog, std::vector<SkillRevision>{skill("beta", "local", kShell), skill("guide", "system", kAlways)});
  ASSERT_TRUE(full && rebuilt);
  EXPECT_EQ(*full, *rebuilt);
  EXPECT_EQ(sqlite::context(s.db, "run").value(), rebuilt->text());

  // Gamma was disabled at binding and has no snapshot row, so adding it fails as unavailable. An
  // unbound run, by contrast, yields an empty context and no error.
  const auto unknown = sqlite::projected(s.db, "run", "local:gamma");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(code_of(unknown.error()), sqlite::kUnavailable);
  const auto empty = sqlite::projected(s.db, "unbound");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, SkillContext{});
}

TEST(RunSnapshots, RevisionsByContentHashInTheRunsScope) {
  auto s = scope_with_skills();
  const auto v2 = revision_of(testing::SkillSpec{"local", "alpha", "alpha", "2", "", "Newer steps.\n"});
  s.install(v2);
  // Delta exists in another scope only, so its correct hash must still find nothing for a run
  // bound in desktop.
  s.install(skill("delta"), "other");
  bind_run(s, "run");
  const auto v1 = skill("alpha");
  // Of the four pairs the second has an unknown hash and the third belongs to the other scope.
  // Both are skipped silently, and the two alpha revisions come back in the order asked.
  const std::vector<sqlite::SkillPair> pairs = {{"local:alpha", v1.descriptor.content_hash},
                                                {"local:alpha", "0000"},
                                                {"local:delta", skill("delta").descriptor.content_hash},
                                                {"local:alpha", v2.descriptor.content_hash}};
  const auto got = sqlite::revisions(s.db, "run", pairs);
  ASSERT_TRUE(got) << got.error().message;
  // The first alpha is returned although the second had replaced it before the run was bound:
  // lookup goes by hash within the scope, not by the run's snapshot.
  EXPECT_EQ(*got, (std::vector<ActivatedSkill>{
                      {"local:alpha", v1.descriptor.revision, v1.descriptor.content_hash, "Follow the steps.\n"},
                      {"local:alpha", "2", v2.descriptor.content_hash, "Newer steps.\n"}}));
  EXPECT_TRUE(sqlite::revisions(s.db, "unbound", pairs).value().empty());
}

TEST(RunSnapshots, ResumeCandidatesAreActiveOrRevoked) {
  auto s = scope_with_skills();
  s.install(skill("alpha", "studio-1"));
  bind_run(s, "run");
  // Both alphas become active before the source of one is revoked. Revoking must not drop it from
  // the candidates, while bound but inactive skills such as notes stay out.
  ASSERT_TRUE(s.db.exec("UPDATE skill_snapshots SET active=1 WHERE id IN ('local:alpha','studio-1:alpha')"));
  ASSERT_TRUE(sqlite::revoke_source(s.db, "desktop", "studio-1"));
  const auto got = sqlite::resume_candidates(s.db, "run");
  ASSERT_TRUE(got);
  Ids ids;
  for (const auto& d : *got) ids.push_back(d.id);
  EXPECT_EQ(ids, (Ids{"local:alpha", "studio-1:alpha", "system:guide"}));
}

// Holds a database with an earlier run named old, in which alpha and the guide are active, and
// records what resume_active hands to its two callbacks. A test binds the run new itself, after
// any change to the scope that it wants to be seen.
struct Resume {
  SkillDb s = scope_with_skills();
  Rows written;
  std::string checked;

  Resume() {
    bind_run(s, "old");
    EXPECT_TRUE(s.db.exec("UPDATE skill_snapshots SET active=1 WHERE run='old' AND id='local:alpha'"));
  }
  // The writer notes each carried skill and succeeds; the fit check keeps the text and answers
  // with the verdict passed in, which is how a test makes the budget check refuse.
  Result<void> run(std::string_view resumed, std::string_view resuming, Result<void> fit = ok()) {
    const sqlite::CarriedWriter write = [this](const SkillRevision& r) {
      written.push_back(r.descriptor.id);
      return ok();
    };
    const sqlite::FitCheck check = [this, fit](std::string_view text) {
      checked = text;
      return fit;
    };
    return sqlite::resume_active(s.db, resumed, resuming, write, check);
  }
  // Lists the snapshot rows of new in id order and then the resume bindings, so the binding, if
  // there is one, is the last entry. Comparing two of these lists shows whether a call left
  // anything behind.
  Rows state() {
    Rows out = s.rows("SELECT id || ':' || active || ':' || hash FROM skill_snapshots WHERE run='new' ORDER BY id");
    for (auto& r : s.rows("SELECT run || '<' || previous FROM skill_resume_bindings")) out.push_back(r);
    return out;
  }
};

TEST(RunSnapshots, ResumeCarriesTheEarlierRunsRevisions) {
  Resume r;
  // The scope moved to a newer alpha after the earlier run was bound.
  r.s.install(revision_of(testing::SkillSpec{"local", "alpha", "alpha", "2", "", "Newer steps.\n"}));
  // Binds new to the second alpha, so the resume has to replace that row and not merely mark it
  // active.
  bind_run(r.s, "new");
  const std::string v1 = operations::revision_key(skill("alpha").descriptor);
  const auto done = r.run("old", "new");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(r.written, (Rows{"local:alpha", "system:guide"}));
  const auto state = r.state();
  // Skills that were not active in the old run keep their row and stay inactive. The hash column
  // holds the revision key, not the content hash.
  EXPECT_EQ(state.front(),
            "builtin:maker:0:" + operations::revision_key(skill("maker", "builtin", kAlways).descriptor));
  EXPECT_EQ(state[1], "local:alpha:1:" + v1);
  EXPECT_EQ(state.back(), "new<old");
  // The fit check must see the context as it will stand after the resume, with the carried alpha
  // in it, and not the context from before.
  EXPECT_EQ(r.checked, sqlite::context(r.s.db, "new").value());
  EXPECT_NE(r.checked.find("Follow the steps."), std::string::npos);

  // Again from the same run: nothing changes, nothing is written or checked.
  r.written.clear();
  r.checked.clear();
  ASSERT_TRUE(r.run("old", "new"));
  EXPECT_EQ(r.state(), state);
  EXPECT_TRUE(r.written.empty());
  // A run can be resumed from one earlier run only. Once new is tied to old, naming another run is
  // refused.
  const auto other = r.run("older", "new");
  ASSERT_FALSE(other);
  EXPECT_EQ(code_of(other.error()), sqlite::kResumePayloadChanged);
}

TEST(RunSnapshots, RefusedResumesLeaveNoRows) {
  struct Case {
    const char* what;
    std::function<void(Resume&)> arrange;
    std::string resumed;
    Result<void> fit;
    std::string code;
  };
  // The second case removes alpha from the new run, so a skill active in old is no longer on
  // offer. The last passes an error through the fit check, which must reach the caller unchanged.
  const std::vector<Case> cases = {
      {"the same run", [](Resume&) {}, "new", ok(), std::string(sqlite::kResumeRequiresNewRun)},
      {"withdrawn since",
       [](Resume& r) { ASSERT_TRUE(r.s.db.exec("DELETE FROM skill_snapshots WHERE run='new' AND id='local:alpha'")); },
       "old", ok(), std::string(operations::kResumeUnavailable)},
      {"another scope",
       [](Resume& r) { ASSERT_TRUE(r.s.db.exec("UPDATE skill_runs SET scope='other' WHERE run='old'")); }, "old", ok(),
       std::string(sqlite::kRunScopeChanged)},
      {"over the budget", [](Resume&) {}, "old", Error::coded("skill_budget_exceeded"), "skill_budget_exceeded"},
  };
  for (const auto& c : cases) {
    Resume r;
    bind_run(r.s, "new");
    c.arrange(r);
    // Taken after the case has made its change, so the later comparison covers only what the
    // refused call did.
    const Rows before = r.state();
    const auto refused = r.run(c.resumed, "new", c.fit);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(code_of(refused.error()), c.code) << c.what;
    // No carried row and no binding may remain, even when the refusal comes from the fit check.
    EXPECT_EQ(r.state(), before) << c.what;
  }
}

TEST(RunSnapshots, ResumeOfAnUnboundRunOnlyRecordsTheBinding) {
  Resume r;
  bind_run(r.s, "new");
  const Rows before = r.s.rows("SELECT * FROM skill_snapshots WHERE run='new'");
  // An earlier run with no rows offers no candidates, so the resume succeeds and leaves the new
  // run's snapshots untouched.
  ASSERT_TRUE(r.run("never-bound", "new"));
  EXPECT_EQ(r.s.rows("SELECT * FROM skill_snapshots WHERE run='new'"), before);
  EXPECT_EQ(r.s.rows("SELECT * FROM skill_resume_bindings"), Rows{"new|never-bound"});
  // The resuming run, unlike the earlier one, has to be bound beforehand.
  EXPECT_FALSE(r.run("old", "not-bound-either"));
}

}  // namespace
}  // namespace kovra::agent_skills
