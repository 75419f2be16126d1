/*
 * Pins the exact text and codes of the revision rules on in-memory values, with no database or
 * folders. A small builder makes descriptors, which the tests feed to the revision key and the
 * resume check; the message and quoting tests need only id strings. Expected strings are compared
 * whole, so a change in wording, escaping or order shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/agent_skills/revision_rules.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_skills::operations {
namespace {

SkillDescriptor descriptor(std::string id, std::string revision, std::string hash,
                           std::vector<std::string> capabilities = {}) {
  SkillDescriptor d;
  d.id = std::move(id);
  d.revision = std::move(revision);
  d.content_hash = std::move(hash);
  d.required_capabilities = std::move(capabilities);
  return d;
}

TEST(RevisionKey, DependsOnRevisionAndContentHashOnly) {
  const auto a = descriptor("local:a", "r\"1", "h");
  auto renamed = a;
  renamed.id = "git-x:b";
  renamed.name = "other";
  EXPECT_EQ(revision_key(a), sha256_hex(R"(["r\"1","h"])"));
  EXPECT_EQ(revision_key(renamed), revision_key(a));
  // Swapping the two values must change the key: the hashed text is an ordered JSON array, so
  // ["h","r\"1"] and ["r\"1","h"] differ.
  EXPECT_NE(revision_key(descriptor("local:a", "h", "r\"1")), revision_key(a));
}

TEST(Unavailable, NamesTheRunsSkills) {
  // The quote in the second id shows that listed ids enter the message unescaped.
  const std::vector<std::string> ids{"local:a", "system:b\"c"};
  const auto listed = unavailable("x", ids);
  EXPECT_EQ(listed.code, "skill_unavailable");
  EXPECT_EQ(listed.message, R"(No skill "x" in this run. Use one of these skill_id values: local:a, system:b"c.)");
  EXPECT_EQ(unavailable("x", {}).message, R"(No skill "x" in this run, and no skill can be loaded in it.)");

  struct Case {
    std::string id;
    std::string quoted;
  };
  // A composed é stays as typed, but a combining accent, a zero-width space and control bytes
  // become escapes. The NUL case passes its length, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l\n\t\r", R"("l\n\t\r")"},
      {std::string("n\0", 2), R"("n\0")"},
      {"it's é 日", R"("it's é 日")"},
      {"\x1f\x7f", R"("\u{1f}\u{7f}")"},
      {"e\xCC\x81", R"("e\u{301}")"},
      {"\xE2\x80\x8B", R"("\u{200b}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(operations::quoted_skill_id(c.id), c.quoted) << c.id;
}

TEST(CheckResume, EachCandidateOnceListedAndPermitted) {
  const std::vector<SkillDescriptor> catalog{descriptor("local:a", "1", "h"), descriptor("local:b", "1", "h")};
  const std::vector<std::string> capabilities{"shell"};
  struct Case {
    std::vector<SkillDescriptor> candidates;
    std::string result;
  };
  // Candidates match the catalog by id alone: local:a passes with revision old and hash x. Two
  // revisions of one id are ambiguous, but an unlisted descriptor given twice is merely
  // unavailable.
  const std::vector<Case> cases = {
      {{}, "ok"},
      {{descriptor("local:a", "old", "x"), descriptor("local:b", "1", "h", {"shell", "shell"})}, "ok"},
      {{descriptor("local:a", "1", "h"), descriptor("local:a", "2", "h")}, "skill_resume_ambiguous_revision"},
      {{descriptor("local:c", "1", "h")}, "skill_resume_unavailable"},
      {{descriptor("local:a", "1", "h", {"shell", "network"})}, "skill_resume_unavailable"},
      {{descriptor("local:c", "1", "h"), descriptor("local:c", "1", "h")}, "skill_resume_unavailable"},
  };
  for (const auto& c : cases) {
    auto r = check_resume(c.candidates, catalog, capabilities);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.result) << c.candidates.size();
  }
}

}  // namespace
}  // namespace kovra::agent_skills::operations
