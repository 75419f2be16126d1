#include <gtest/gtest.h>

#include <string>

#include "kovra/runtime/import_records.hpp"

namespace kovra::runtime {
namespace {

TEST(Attachment, Reader) {
  auto any_order = Attachment::from_json(R"({"kind":"symlink","name":"","path":"/tmp/a b"})");
  ASSERT_TRUE(any_order) << any_order.error().message;
  EXPECT_EQ(*any_order, (Attachment{"/tmp/a b", "", "symlink"}));
  auto array = Attachment::from_json(R"(["p","n","file"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (Attachment{"p", "n", "file"}));
  auto value = Attachment::from_value(json::parse(R"({"path":"","name":"n","kind":"directory"})").value());
  ASSERT_TRUE(value);
  EXPECT_EQ(value->kind, "directory");

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"path":"p","name":"n","kind":"file","size":3})",
       "unknown field `size`, expected one of `path`, `name`, `kind` at $"},
      {"{}", "missing field `path` at $"},
      {R"({"path":"p"})", "missing field `name` at $"},
      {R"({"path":"p","name":null,"kind":"file"})", "invalid type: null, expected a string at $.name"},
      {R"({"path":"p","path":"p","name":"n","kind":"file"})", "duplicate field `path` at $"},
      // Text order: a bad member comes before the missing ones.
      {R"({"kind":1})", "invalid type: integer `1`, expected a string at $.kind"},
      {R"(["p","n"])", "invalid length 2, expected struct Attachment with 3 elements at $"},
      {R"(["p","n","file","x"])", "invalid length 4, expected struct Attachment with 3 elements at $"},
      {R"("p")", "invalid type: string \"p\", expected struct Attachment at $"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Attachment::from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  auto unknown_in_value = Attachment::from_value(json::parse(R"({"path":"p","name":"n","kind":"file","x":0})").value());
  ASSERT_FALSE(unknown_in_value);
  EXPECT_EQ(unknown_in_value.error().message, "unknown field `x`, expected one of `path`, `name`, `kind` at $");
}

const std::string kRevision =
    R"({"descriptor":{"id":"git-0123:pdf","source":"git-0123","name":"pdf","description":"d","revision":"c0ffee",)"
    R"("content_hash":"h"},"files":{"SKILL.md":"eA=="}})";

TEST(GitResult, Reader) {
  const std::string text = R"({"url":"https://example.com/r.git","commit":"c0ffee","reference":"main","status":"ready",)"
                           R"("candidates":[{"path":"pdf","revision":)" +
                           kRevision + R"(,"note":{"a":[1]}}]})" + "\n";
  auto read = GitResult::from_json(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->url, "https://example.com/r.git");
  EXPECT_TRUE(read->diagnostics.empty());
  ASSERT_EQ(read->candidates.size(), 1u);
  EXPECT_EQ(read->candidates[0].path, "pdf");
  EXPECT_EQ(read->candidates[0].revision.descriptor.name, "pdf");
  EXPECT_EQ(read->candidates[0].revision.files.at("SKILL.md"), "eA==");

  auto with_diagnostics = GitResult::from_json(
      R"({"url":"u","commit":"c","reference":"r","candidates":[],"diagnostics":[{"code":"skill_invalid_package","path":"x"},["y","z"]]})");
  ASSERT_TRUE(with_diagnostics) << with_diagnostics.error().message;
  EXPECT_EQ(with_diagnostics->diagnostics,
            (std::vector<GitDiagnostic>{{"x", "skill_invalid_package"}, {"y", "z"}}));
  auto array = GitResult::from_json(R"(["u","c","r",[]])");
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->diagnostics.empty());

  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"url":"u","commit":"c","reference":"r","candidates":[],"diagnostics":null})",
       "invalid type: null, expected a sequence at $.diagnostics"},
      {R"({"url":"u","reference":"r"})", "missing field `commit` at $"},
      {R"({"url":"u","commit":"c","reference":"r","candidates":null})",
       "invalid type: null, expected a sequence at $.candidates"},
      {R"({"url":"u","commit":"c","reference":"r","candidates":[]} x)", "trailing characters at line 1 column 58"},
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
      {R"(["u","c","r"])", "invalid length 3, expected struct GitResult with 5 elements at $"},
      {R"(["u","c","r",[],[],0])", "invalid length 6, expected struct GitResult with 5 elements at $"},
      {"null", "invalid type: null, expected struct GitResult at $"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = GitResult::from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(GitResult, ElementReaders) {
  auto candidate = GitCandidate::from_json(R"(["pdf",)" + kRevision + "]");
  ASSERT_TRUE(candidate) << candidate.error().message;
  EXPECT_EQ(candidate->revision.descriptor.id, "git-0123:pdf");
  auto diagnostic = GitDiagnostic::from_json(R"({"path":"p","code":"skill_invalid_package","seen":true})");
  ASSERT_TRUE(diagnostic);
  EXPECT_EQ(diagnostic->code, "skill_invalid_package");
  auto missing_code = GitDiagnostic::from_json(R"({"path":"p"})");
  ASSERT_FALSE(missing_code);
  EXPECT_EQ(missing_code.error().message, "missing field `code` at $");
}

}  // namespace
}  // namespace kovra::runtime
