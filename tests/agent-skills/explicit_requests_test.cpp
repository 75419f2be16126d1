// Skills named by "/skill " lines of a request.

#include <gtest/gtest.h>

#include "kovra/agent_skills/explicit_requests.hpp"

namespace kovra::agent_skills {
namespace {

SkillDescriptor descriptor(std::string id, std::string name) {
  SkillDescriptor d;
  d.id = std::move(id);
  d.name = std::move(name);
  return d;
}

TEST(ExplicitRequests, LinesNameCatalogSkillsByIdOrName) {
  // Two skills share the name Sheets, so that name is ambiguous and fails, while user:sheets still
  // picks one of them.
  const std::vector<SkillDescriptor> catalog = {
      descriptor("user:pdf", "PDF tools"), descriptor("user:sheets", "Sheets"), descriptor("team:sheets", "Sheets")};
  struct Case {
    const char* text;
    std::vector<std::string> ids;  // empty with `fails` false: nothing named
    bool fails = false;
  };
  // The command must begin the line, in lower case, with a space after it; other spellings are
  // plain text, not errors. Quotes and surrounding blanks are stripped. A skill named twice is
  // returned once: "PDF tools" and user:pdf both give user:pdf.
  const std::vector<Case> cases = {
      {"no skill here", {}},
      {"/skill user:pdf\r\nthen /skill user:sheets", {"user:pdf"}},
      {"/skill \"PDF tools\"\n/skill user:pdf\n/skill user:sheets", {"user:pdf", "user:sheets"}},
      {"/skill  PDF tools \t", {"user:pdf"}},
      {"/skill", {}},
      {"/skills user:pdf", {}},
      {" /skill user:pdf", {}},
      {"/Skill user:pdf", {}},
      {"/skill\tuser:pdf", {}},
      {"/skill Sheets", {}, true},
      {"/skill nothing", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ids = requested_ids(c.text, catalog);
    if (c.fails) {
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error().code, kExplicitNameUnavailable);
      continue;
    }
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, c.ids);
    // names_skills sees the text without the catalog. Failing cases have left the loop before this
    // check.
    EXPECT_EQ(names_skills(c.text), !c.ids.empty());
  }
}

}  // namespace
}  // namespace kovra::agent_skills
