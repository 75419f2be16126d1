/*
 * Exercises the SQLite registry of installed skills against a fixture database and looks at the
 * tables with plain SQL. A registry row belongs to a scope and a skill id and names a stored
 * revision by its hash, so the tests follow the two tables separately: installing writes both,
 * removing touches the registry, and caching touches the revisions. Rows read back as text with
 * their columns joined by "|". Others cover transactions opened by the caller and the withdrawal
 * of a source from the runs of a scope.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/agent_skills/revision_rules.hpp"
#include "kovra/agent_skills/registry_store.hpp"
#include "skill_store_fixture.hpp"

namespace kovra::agent_skills {
namespace {

using testing::skill;
using testing::SkillDb;
using Rows = std::vector<std::string>;

TEST(SkillRegistry, InitializeAgainKeepsTablesAndRows) {
  SkillDb s;
  s.install(skill("alpha"));
  ASSERT_TRUE(sqlite::initialize(s.db));
  // sqlite_master also lists indexes and triggers, so a new one whose name starts with "skill_"
  // changes this count just as a table would.
  EXPECT_EQ(s.rows("SELECT count(*) FROM sqlite_master WHERE name LIKE 'skill_%'"), Rows{"9"});
  EXPECT_EQ(s.rows("SELECT id FROM skill_registry"), Rows{"local:alpha"});
}

TEST(SkillRegistry, RefusedInstallsWriteNothing) {
  // The description is changed after the revision was built, so it no longer agrees with the
  // SKILL.md inside.
  auto tampered = skill("alpha");
  tampered.descriptor.description = "Something else.";
  struct Case {
    const char* what;
    std::string scope;
    SkillRevision revision;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"empty scope", "", skill("alpha"), std::string(sqlite::kScopeMissing)},
      // The check comes before the scope.
      {"invalid revision into the empty scope", "", tampered, std::string(kIntegrityMismatch)},
  };
  for (const auto& c : cases) {
    SkillDb s;
    // Both entry points run against the same database, and the counts below are taken after the
    // two refusals.
    for (const bool joined : {false, true}) {
      auto refused = joined ? sqlite::install_in_transaction(s.db, c.scope, c.revision)
                            : sqlite::install(s.db, c.scope, c.revision);
      ASSERT_FALSE(refused) << c.what;
      EXPECT_EQ(refused.error().code, c.code) << c.what;
    }
    EXPECT_EQ(s.rows("SELECT count(*) FROM skill_revisions"), Rows{"0"}) << c.what;
    EXPECT_EQ(s.rows("SELECT count(*) FROM skill_registry"), Rows{"0"}) << c.what;
  }
}

TEST(SkillRegistry, ReinstallKeepsTheFlagAndEveryRevision) {
  SkillDb s;
  const auto v1 = skill("alpha", "local", "", "1");
  const auto v2 = skill("alpha", "local", "", "2");
  s.install(v1);
  ASSERT_TRUE(sqlite::set_enabled(s.db, "desktop", "local:alpha", false));
  s.install(v2);
  // Installing the same revision twice must not add a row: two revisions are stored, not three.
  // The registry row has moved on to v2 and still has the 0 set before the upgrade.
  s.install(v2);
  EXPECT_EQ(s.rows("SELECT hash, enabled FROM skill_registry"),
            Rows{operations::revision_key(v2.descriptor) + "|0"});
  EXPECT_EQ(s.rows("SELECT count(*) FROM skill_revisions"), Rows{"2"});
  EXPECT_EQ(
      s.rows("SELECT descriptor FROM skill_revisions WHERE hash='" + operations::revision_key(v2.descriptor) + "'"),
      Rows{v2.descriptor.to_json()});
}

TEST(SkillRegistry, InstallInsideTheCallersTransactionFollowsItsRollback) {
  SkillDb s;
  ASSERT_TRUE(s.db.exec("BEGIN"));
  // Runs while the transaction above is open. An install that committed on its own would leave
  // alpha behind after the ROLLBACK.
  s.install(skill("alpha"));
  ASSERT_TRUE(sqlite::install_in_transaction(s.db, "desktop", skill("beta")));
  ASSERT_TRUE(s.db.exec("ROLLBACK"));
  EXPECT_EQ(s.rows("SELECT count(*) FROM skill_registry"), Rows{"0"});
}

TEST(SkillRegistry, EnableAndRemove) {
  SkillDb s;
  s.install(skill("alpha"));
  EXPECT_TRUE(sqlite::set_enabled(s.db, "desktop", "local:alpha", true));
  // Switching a skill that is not installed is an error, whereas removing one, further down,
  // succeeds without effect.
  const auto missing = sqlite::set_enabled(s.db, "desktop", "local:beta", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()), sqlite::kUnavailable);
  // The skill is installed for "desktop", and another scope cannot reach it.
  EXPECT_FALSE(sqlite::set_enabled(s.db, "other", "local:alpha", false));
  EXPECT_TRUE(sqlite::remove(s.db, "desktop", "local:beta"));
  EXPECT_TRUE(sqlite::remove(s.db, "desktop", "local:alpha"));
  EXPECT_EQ(s.rows("SELECT count(*) FROM skill_registry"), Rows{"0"});
  // The revision outlives its registry entry.
  EXPECT_EQ(s.rows("SELECT count(*) FROM skill_revisions"), Rows{"1"});
}

TEST(SkillRegistry, RevokeSourceWithdrawsFromTheScopeAndItsRuns) {
  SkillDb s;
  const auto studio = skill("alpha", "studio-1");
  s.install(studio);
  s.install(skill("beta"));
  s.install(studio, "other");
  const std::string key = operations::revision_key(studio.descriptor);
  // Four snapshots for three runs: held and idle belong to "desktop", elsewhere to "other". For
  // the revoked skill, held has 1 in the last column and idle has 0, and the expectations below
  // differ for the two.
  ASSERT_TRUE(s.db.exec("INSERT INTO skill_runs VALUES('held','desktop','[]'),('idle','desktop','[]'),"
                        "('elsewhere','other','[]');"
                        "INSERT INTO skill_snapshots VALUES('held','studio-1:alpha','" + key + "',1),"
                        "('held','local:beta','b',1),('idle','studio-1:alpha','" + key + "',0),"
                        "('elsewhere','studio-1:alpha','" + key + "',1);"));

  ASSERT_TRUE(sqlite::revoke_source(s.db, "desktop", "Studio-1"));  // letter case matters
  EXPECT_EQ(s.rows("SELECT count(*) FROM skill_snapshots"), Rows{"4"});

  // The second round must find nothing more to do and leave the same rows, without a second
  // revocation. Both "desktop" snapshots of the source are gone, but only the one marked 1 is
  // recorded as revoked. The other scope keeps its snapshot and its registry row.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(sqlite::revoke_source(s.db, "desktop", "studio-1"));
    EXPECT_EQ(s.rows("SELECT * FROM skill_access_revocations"), Rows{"held|studio-1:alpha|" + key});
    EXPECT_EQ(s.rows("SELECT run, id FROM skill_snapshots ORDER BY run, id"),
              (Rows{"elsewhere|studio-1:alpha", "held|local:beta"}));
    EXPECT_EQ(s.rows("SELECT scope, id FROM skill_registry ORDER BY scope, id"),
              (Rows{"desktop|local:beta", "other|studio-1:alpha"}));
  }
}

TEST(SkillRegistry, ListsByIdBytesAndOnlyRowsWithTheirRevision) {
  SkillDb s;
  s.install(skill("zeta"));
  s.install(revision_of(testing::SkillSpec{"local", "Zed", "zed", "", ""}));
  ASSERT_TRUE(sqlite::set_enabled(s.db, "desktop", "local:zeta", false));
  // No revision is stored under this hash, so the listings must leave the row out instead of
  // failing.
  ASSERT_TRUE(s.db.exec("INSERT INTO skill_registry VALUES('desktop','local:lost','nohash',1)"));

  const auto rows = sqlite::registry_rows(s.db, "desktop");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Ids are ordered by bytes, and 'Z' comes before 'z'; an order that ignored case would put "Zed"
  // first as well, but "local:lost" must not appear between them.
  EXPECT_EQ((*rows)[0].descriptor.id, "local:Zed");
  EXPECT_EQ((*rows)[1].descriptor.id, "local:zeta");
  EXPECT_FALSE((*rows)[1].enabled);
  EXPECT_EQ((*rows)[1].hash, operations::revision_key(skill("zeta").descriptor));

  const auto descriptors = sqlite::installed_descriptors(s.db, "desktop");
  ASSERT_TRUE(descriptors);
  ASSERT_EQ(descriptors->size(), 2u);
  EXPECT_EQ((*descriptors)[1].descriptor, skill("zeta").descriptor);
  const auto revisions = sqlite::installed(s.db, "desktop");
  ASSERT_TRUE(revisions);
  ASSERT_EQ(revisions->size(), 2u);
  EXPECT_EQ((*revisions)[1].revision, skill("zeta"));
  EXPECT_FALSE((*revisions)[1].enabled);

  // The revision row is still there but neither column can be read any more. That fails the whole
  // listing, unlike a row whose revision is absent.
  ASSERT_TRUE(s.db.exec("UPDATE skill_revisions SET descriptor='[1]', bundle='{' WHERE id='local:zeta'"));
  EXPECT_FALSE(sqlite::registry_rows(s.db, "desktop"));
  EXPECT_FALSE(sqlite::installed(s.db, "desktop"));
}

TEST(SkillRegistry, CacheRewritesRowsKeyedByTheContentHashWithTheSameDescriptor) {
  const auto revision = skill("alpha");
  const auto& d = revision.descriptor;
  struct Case {
    const char* what;
    std::string stored_descriptor;
    std::string legacy_bundle;  // the bundle the row keyed by content hash holds afterwards
  };
  // A row keyed by the content hash gets the new bundle if its descriptor text equals that of the
  // revision; with "{}" it keeps "stale".
  const std::vector<Case> cases = {
      {"same descriptor text", d.to_json(), revision.to_json()},
      {"other descriptor text", "{}", "stale"},
  };
  for (const auto& c : cases) {
    SkillDb s;
    ASSERT_TRUE(s.db.exec("INSERT INTO skill_revisions VALUES('desktop','" + d.id + "','" + d.content_hash +
                          "','stale','" + c.stored_descriptor + "')"));
    ASSERT_TRUE(sqlite::cache_revision(s.db, "desktop", revision)) << c.what;
    EXPECT_EQ(s.rows("SELECT bundle FROM skill_revisions WHERE hash='" + d.content_hash + "'"), Rows{c.legacy_bundle})
        << c.what;
    // The row under the revision key is written in both cases, whatever became of the older one.
    EXPECT_EQ(s.rows("SELECT bundle FROM skill_revisions WHERE hash='" + operations::revision_key(d) + "'"),
              Rows{revision.to_json()})
        << c.what;
    // Caching stores a revision without installing it.
    EXPECT_EQ(s.rows("SELECT count(*) FROM skill_registry"), Rows{"0"}) << c.what;
  }
}

}  // namespace
}  // namespace kovra::agent_skills
