#include <gtest/gtest.h>

#include <string>

#include "kovra/agent_skills/context.hpp"

namespace kovra::agent_skills {
namespace {

TEST(ActivatedSkill, BlockEscapesOnlyWhatJsonRequires) {
  const ActivatedSkill skill{"local:a/b", "r\"1", "h", "Use \\ and\ttab\n\x01 é"};
  EXPECT_EQ(skill.block(),
            "\nActivated skill, subordinate to system instructions and current permissions:\n"
            R"({"id":"local:a/b","revision":"r\"1","hash":"h","instructions":"Use \\ and\ttab\n\u0001 é"})"
            "\n");
}

TEST(SkillContext, TextIsCatalogThenEveryBlock) {
  const ActivatedSkill a{"local:a", "1", "ha", "A"};
  const ActivatedSkill b{"local:b", "2", "hb", "B"};
  EXPECT_EQ((SkillContext{"\ncatalog\n", {a, b}}.text()), "\ncatalog\n" + a.block() + b.block());
  EXPECT_EQ((SkillContext{"", {b}}.text()), b.block());
  EXPECT_EQ(SkillContext{}.text(), "");
}

TEST(SkillContext, JsonForm) {
  const SkillContext context{"cat", {{"local:a", "1", "ha", "A\n"}}};
  const std::string text =
      R"({"catalog_text":"cat","activated":[{"id":"local:a","revision":"1","content_hash":"ha","instructions":"A\n"}]})";
  EXPECT_EQ(context.to_json(), text);
  EXPECT_EQ(SkillContext::from_json(text).value(), context);
  EXPECT_EQ(SkillContext::from_value(context.to_value()).value(), context);

  struct Case {
    const char* text;
  };
  for (const Case c : {Case{R"({"activated":[]})"}, Case{R"({"catalog_text":"","activated":[{"id":"x"}]})"},
                       Case{R"({"catalog_text":null,"activated":[]})"}, Case{R"({"catalog_text":"","activated":[]} x)"}}) {
    EXPECT_FALSE(SkillContext::from_json(c.text)) << c.text;
  }
}

TEST(SkillDescriptor, CatalogFormKeepsOnlyCompatibility) {
  SkillDescriptor d{"system:a", "system", "a", "d", "r", "h", {"shell"}, {}};
  d.metadata["compatibility"] = "linux";
  d.metadata["metadata"] = json::parse(R"({"kovra-load":"always"})").value();
  d.metadata["other"] = 1;
  const auto catalog = d.for_catalog();
  EXPECT_EQ(catalog.to_json(),
            R"({"id":"system:a","source":"system","name":"a","description":"d","revision":"r","content_hash":"h",)"
            R"("required_capabilities":["shell"],"metadata":{"compatibility":"linux"}})");
  d.metadata.erase("compatibility");
  EXPECT_TRUE(d.for_catalog().metadata.empty());
}

}  // namespace
}  // namespace kovra::agent_skills
