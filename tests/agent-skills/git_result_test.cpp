// The stored result of a git import read back: object and array forms, the candidates' revisions
// and diagnostics as elements, and the reader's faults with their paths.

#include <string>

#include <gtest/gtest.h>

#include "kovra/agent_skills/git_import.hpp"

namespace kovra::agent_skills::git {
namespace {

// The descriptor leaves out required_capabilities and metadata, which shows that both are optional
// when reading. The file content is kept in its encoded form and compared as such below.
const std::string kRevision =
    R"({"descriptor":{"id":"git-0123:pdf","source":"git-0123","name":"pdf","description":"d","revision":"c0ffee",)"
    R"("content_hash":"h"},"files":{"SKILL.md":"eA=="}})";

TEST(GitResult, ReadsStoredResults) {
  // The unknown keys status and note are skipped, at the top level and inside a candidate, and the
  // final newline is not taken for trailing characters.
  const std::string text =
      R"({"url":"https://example.com/r.git","commit":"c0ffee","reference":"main","status":"ready",)"
      R"("candidates":[{"path":"pdf","revision":)" +
      kRevision + R"(,"note":{"a":[1]}}],"diagnostics":[]})" + "\n";
  auto read = GitResult::from_json(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->url, "https://example.com/r.git");
  EXPECT_TRUE(read->diagnostics.empty());
  ASSERT_EQ(read->candidates.size(), 1u);
  EXPECT_EQ(read->candidates[0].path, "pdf");
  EXPECT_EQ(read->candidates[0].revision.descriptor.name, "pdf");
  EXPECT_EQ(read->candidates[0].revision.files.at("SKILL.md"), "eA==");

  // Structures may also be arrays, with values in field order: a candidate is path then revision,
  // a diagnostic is path then code. In the object form the order is free, so code may come before
  // path. Both forms can be mixed in one list.
  auto elements = GitResult::from_json(R"({"url":"u","commit":"c","reference":"r","candidates":[["pdf",)" + kRevision +
                                       R"(]],"diagnostics":[{"code":"skill_invalid_package","path":"x","seen":true},)"
                                       R"(["y","z"]]})");
  ASSERT_TRUE(elements) << elements.error().message;
  EXPECT_EQ(elements->candidates[0].revision.descriptor.id, "git-0123:pdf");
  ASSERT_EQ(elements->diagnostics.size(), 2u);
  EXPECT_EQ(elements->diagnostics[0].path, "x");
  EXPECT_EQ(elements->diagnostics[0].code, "skill_invalid_package");
  EXPECT_EQ(elements->diagnostics[1].path, "y");
  EXPECT_EQ(elements->diagnostics[1].code, "z");
  auto array = GitResult::from_json(R"(["u","c","r",[],[]])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_TRUE(array->candidates.empty());
}

TEST(GitResult, RefusesFaultyResults) {
  struct Case {
    std::string text;
    const char* error;
  };
  // The messages are compared whole, so wording and position are part of the contract. Faults in
  // the structure give a path such as $.candidates[0].revision, faults in the JSON text a line and
  // column. Columns count from 1: in the trailing characters case the object ends at 73, a space
  // follows, and x is at 75. Null is not accepted as an empty list. The first fault met is
  // reported: the repeated path wins over the wrongly typed revision behind it. Unknown values are
  // still parsed, so the broken list under x fails.
  const Case cases[] = {
      {R"({"url":"u","commit":"c","reference":"r","candidates":[],"diagnostics":null})",
       "invalid type: null, expected a sequence at $.diagnostics"},
      {R"({"url":"u","reference":"r"})", "missing field `commit` at $"},
      {R"({"url":"u","commit":"c","reference":"r","candidates":null})",
       "invalid type: null, expected a sequence at $.candidates"},
      {R"({"url":"u","commit":"c","reference":"r","candidates":[],"diagnostics":[]} x)",
       "trailing characters at line 1 column 75"},
      {R"({"url":"u","commit":"c","reference":"r","candidates":[{"path":"a","path":"a","revision":1}]})",
       "duplicate field `path` at $.candidates[0]"},
      {R"({"url":"u","commit":"c","reference":"r","candidates":[{"path":"a"}]})",
       "missing field `revision` at $.candidates[0]"},
      {R"({"url":"u","commit":"c","reference":"r","candidates":[{"path":"a","revision":{"files":{}}}]})",
       "missing field `descriptor` at $.candidates[0].revision"},
      {R"({"url":"u","commit":"c","reference":"r","candidates":[{"path":"a","revision":"x"}]})",
       "invalid type: string \"x\", expected struct SkillRevision at $.candidates[0].revision"},
      {R"({"url":"u","commit":"c","reference":"r","candidates":[],"diagnostics":[{"path":"p","code":"c","x":[1,}]})",
       "syntax error at line 1 column 102"},
      {R"({"url":"u","commit":"c","reference":"r","candidates":[],"diagnostics":[{"path":"p"}]})",
       "missing field `code` at $.diagnostics[0]"},
      {R"(["u","c","r"])", "invalid length 3, expected struct GitResult with 5 elements at $"},
      {R"(["u","c","r",[],[],0])", "invalid length 6, expected fewer elements in array at $"},
      {"null", "invalid type: null, expected struct GitResult at $"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = GitResult::from_json(c.text);
    // Stops this test at the first text that is wrongly accepted, since there would be no error to
    // read.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace kovra::agent_skills::git
