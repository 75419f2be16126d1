// The skill reads of the journal on the state database: a run's skill context, its projected
// skills, and the stored revisions named by history messages.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/agent_skills/package.hpp"
#include "kovra/agent_skills/run_snapshots.hpp"
#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;
namespace skills = agent_skills::sqlite;

// Builds a revision with a single SKILL.md. Changing the body changes the content hash, so the two
// revisions of beta can be told apart by hash and not only by their revision text.
agent_skills::SkillRevision skill(const std::string& name, const std::string& revision = "",
                                  const std::string& body = "Follow the steps.\n") {
  const std::string text = "---\nname: " + name + "\ndescription: Does " + name + ".\n---\n" + body;
  return agent_skills::SkillRevision::from_files("local", name, revision, {{"SKILL.md", text}}).value();
}

// Two installed skills bound to "run", alpha active; beta later moved to a second revision.
struct SkillsFixture : JournalFixture {
  agent_skills::SkillRevision alpha = skill("alpha");
  agent_skills::SkillRevision beta = skill("beta", "1");
  agent_skills::SkillRevision beta2 = skill("beta", "2", "Newer steps.\n");

  SkillsFixture() {
    auto guard = lock_for_test(*db->store);
    auto& conn = guard.connection();
    // The order of steps is the point: the run is bound while beta is at revision 1, and revision
    // 2 is installed afterwards, so it is stored but newer than the run's snapshot. The conditions
    // are evaluated left to right and stop at the first failure.
    if (!skills::install(conn, "desktop", alpha) || !skills::install(conn, "desktop", beta) ||
        !skills::bind_selected(conn, "desktop", "run", {}, std::nullopt) ||
        !conn.exec("UPDATE skill_snapshots SET active=1 WHERE run='run' AND id='local:alpha'") ||
        !skills::install(conn, "desktop", beta2)) {
      // A constructor cannot use the ASSERT macros, which return from the function, so a broken
      // setup is reported by throwing.
      throw std::runtime_error("skill fixture");
    }
  }
  // Asks the skills library directly, giving the tests an answer to hold the journal's against.
  // The lock is released on return, before the journal is called.
  agent_skills::SkillContext expected() {
    auto guard = lock_for_test(*db->store);
    return skills::projected(guard.connection(), "run").value();
  }
};

// Only the id is filled in, which is all skill_context needs to find the run's skills.
ports::RunRecord run_record(std::string id) {
  ports::RunRecord run;
  run.id = std::move(id);
  return run;
}

TEST(JournalSkills, ContextOfTheRunsSnapshot) {
  SkillsFixture f;
  const auto expected = f.expected();
  // Checks the expected value itself first, since comparing with an empty context would prove
  // little.
  ASSERT_EQ(expected.activated.size(), 1u);
  EXPECT_EQ(expected.activated[0].id, "local:alpha");

  const auto active = f.run(f.journal->active_skills("run"));
  ASSERT_TRUE(active) << active.error().message;
  EXPECT_EQ(*active, expected);
  const auto text = f.run(f.journal->skill_context(run_record("run")));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, expected.text());
  // The text names beta although only alpha is active, so skills that are merely available are
  // part of it too.
  EXPECT_NE(text->find("local:beta"), std::string::npos);

  // A run without skills has an empty context.
  EXPECT_EQ(f.run(f.journal->active_skills("other")).value(), agent_skills::SkillContext{});
  EXPECT_EQ(f.run(f.journal->skill_context(run_record("other"))).value(), "");
}

TEST(JournalSkills, ContextFailuresPassThrough) {
  SkillsFixture f;
  {
    auto guard = lock_for_test(*f.db->store);
    // Removes the stored revision behind the active skill while the run's snapshot still refers to
    // it. The context can then no longer be built, and both reads must say so with the library's
    // own code instead of returning an empty context.
    ASSERT_TRUE(guard.connection().exec("DELETE FROM skill_revisions WHERE id='local:alpha'"));
  }
  const auto active = f.run(f.journal->active_skills("run"));
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().code, skills::kUnavailable);
  const auto text = f.run(f.journal->skill_context(run_record("run")));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, skills::kUnavailable);
}

TEST(JournalSkills, RevisionsNamedByHistoryInReferenceOrder) {
  SkillsFixture f;
  // The references are in neither name nor revision order, name beta twice with different hashes,
  // and include one hash that matches nothing.
  const std::vector<ports::SkillReference> refs = {{"local:beta", f.beta2.descriptor.content_hash},
                                                   {"local:beta", "not-a-hash"},
                                                   {"local:alpha", f.alpha.descriptor.content_hash},
                                                   {"local:beta", f.beta.descriptor.content_hash}};
  const auto got = f.run(f.journal->skill_revisions("run", refs));
  ASSERT_TRUE(got) << got.error().message;
  const auto activated = [](const agent_skills::SkillRevision& r, const std::string& body) {
    return agent_skills::ActivatedSkill{r.descriptor.id, r.descriptor.revision, r.descriptor.content_hash, body};
  };
  // Three results for four references: the unmatched hash is skipped without an error and the rest
  // keep their order. beta at revision 2 is found although the run was bound before it was
  // installed. Each body comes without the header block of SKILL.md.
  EXPECT_EQ(*got, (std::vector<agent_skills::ActivatedSkill>{activated(f.beta2, "Newer steps.\n"),
                                                             activated(f.alpha, "Follow the steps.\n"),
                                                             activated(f.beta, "Follow the steps.\n")}));
  // The same references asked for a run without skills give an empty list, even though the
  // revisions are stored: the lookup depends on the run as well as the hash.
  EXPECT_TRUE(f.run(f.journal->skill_revisions("other", refs)).value().empty());
}

}  // namespace
}  // namespace kovra::runtime::journal
