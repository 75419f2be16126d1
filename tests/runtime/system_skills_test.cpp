// The app's system skills: the version order of `kovra-min-desktop` and the sync's decisions.

#include <gtest/gtest.h>

#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/runtime/skills/git_installs.hpp"
#include "kovra/runtime/skills/skill_service.hpp"
#include "kovra/runtime/skills/system_skills.hpp"

namespace kovra::runtime::skills {
namespace {

TEST(SkillSemVer, OrderAgainstTheRuntimeVersion) {
  const auto runtime = SemVer::parse(kRuntimeVersion).value();
  const struct {
    const char* text;
    int order;  // against the runtime version
  } cases[] = {
      {"0.5.0", 1},          {"0.5.0-beta.13", 0}, {"0.4.9", -1},         {"0.5.0-beta.13+1", 1},
      {"0.5.0-beta.2", -1},  {"0.5.0-beta.100", 1}, {"0.5.0-alpha", -1},  {"0.5.0-beta", -1},
      {"1.0.0-0", 1},        {"0.5.0-beta.13.1", 1},
  };
  for (const auto& c : cases) {
    auto version = SemVer::parse(c.text);
    ASSERT_TRUE(version) << c.text;
    const auto order = *version <=> runtime;
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.text;
  }
  for (const char* bad : {"v0.5.0", "0.5", "01.0.0", "0.5.0-", "0.5.0-01", "0.5.0+", "", "0.5.0 beta"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

json::Value system_skill(std::string_view source, std::string_view name, std::string_view version,
                         std::string_view minimum = "") {
  std::string md = "---\nname: " + std::string(name) + "\ndescription: A skill.\n";
  if (!version.empty() || !minimum.empty()) md += "metadata:\n";
  if (!version.empty()) md += "  kovra-version: \"" + std::string(version) + "\"\n";
  if (!minimum.empty()) md += "  kovra-min-desktop: \"" + std::string(minimum) + "\"\n";
  md += "---\nBody.\n";
  auto revision = agent_skills::SkillRevision::from_files(source, name, "", {{"SKILL.md", md}}).value();
  return json::parse(revision.to_json()).value();
}

TEST(SystemSkills, InstallsSkipsAndRefuses) {
  auto db = sqlite::Database::open(":memory:").value();
  ASSERT_TRUE(agent_skills::sqlite::initialize(db));
  auto other = system_skill("system", "demo", "1");
  other.as_object()["descriptor"].as_object()["id"] = "system:other";
  const std::vector<json::Value> first = {
      system_skill("system", "alpha", "3"),
      system_skill("system", "beta", "1", " 0.5.0-beta.2 "),
      system_skill("system", "gamma", "1", "0.5.0"),
      system_skill("local", "delta", "1"),
      system_skill("system", "eps", ""),
      system_skill("system", "zeta", "1", "v1.0.0"),
      other,
      json::Value("bare"),
  };
  auto reply = sync_system_skills(db, first);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(json::to_string(reply->at("installed")),
            R"([{"id":"system:alpha","version":3},{"id":"system:beta","version":1}])");
  const auto& refused = reply->at("refused").as_array();
  ASSERT_EQ(refused.size(), 5u);
  EXPECT_EQ(refused[0].at("error"), json::Value("skill_not_system"));
  EXPECT_EQ(refused[1].at("error"), json::Value("skill_version_missing"));
  EXPECT_EQ(refused[2].at("id"), json::Value("system:zeta"));
  EXPECT_EQ(refused[3].at("error"), json::Value("skill_not_system"));
  EXPECT_EQ(refused[4].at("id"), json::Value(nullptr));

  ASSERT_TRUE(agent_skills::sqlite::set_enabled(db, "desktop", "system:alpha", false));
  auto again = sync_system_skills(db, {system_skill("system", "alpha", "3"), system_skill("system", "beta", "2")});
  EXPECT_EQ(json::to_string(again->at("installed")), R"([{"id":"system:beta","version":2}])");
  auto newer = sync_system_skills(db, {system_skill("system", "alpha", "4")});
  EXPECT_EQ(json::to_string(newer->at("installed")), R"([{"id":"system:alpha","version":4}])");
  const auto rows = agent_skills::sqlite::installed_descriptors(db, "desktop").value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].enabled);
  EXPECT_EQ(json::to_string(sync_system_skills(db, {}).value()), R"({"installed":[],"refused":[]})");
}

}  // namespace
}  // namespace kovra::runtime::skills

namespace kovra::runtime::skills {
namespace {

TEST(GithubAuth, TokenBecomesABasicHeaderAndHelpersFollowTheFlag) {
  auto with_token = github_auth(std::string("tok"), false, kGithubPrefix);
  ASSERT_TRUE(with_token);
  const auto pairs = with_token->config();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "http.https://github.com/.extraHeader");
  EXPECT_EQ(pairs[0].second, "Authorization: Basic eC1hY2Nlc3MtdG9rZW46dG9r");
  EXPECT_EQ(pairs[1].first, "credential.https://github.com/.helper");
  auto anonymous = github_auth(std::nullopt, true, kGithubPrefix);
  ASSERT_TRUE(anonymous);
  EXPECT_TRUE(anonymous->config().empty());
}

}  // namespace
}  // namespace kovra::runtime::skills
