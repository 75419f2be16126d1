/*
 * Checks the stored records of a skill: the JSON forms of descriptor and revision, and the lookups
 * made on them. Descriptors are read from text, written back and compared byte by byte, so member
 * order and defaults are part of the contract. Refused input is pinned by its full error text,
 * including the path or column it names. The revision tests fill `files` directly with base64
 * text, which lets them hold paths and encodings that the lookups must refuse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/agent_skills/records.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_skills {
namespace {

// Has no braces, so that a test can add members after it. Its length of 109 characters enters the
// column number expected in ReaderRefusals.
constexpr const char* kSixMembers =
    R"("id":"local:abc","source":"local","name":"pdf","description":"Reads PDFs.","revision":"r1","content_hash":"h")";

// Puts the parsed text one level down, under the "metadata" key of the descriptor's own metadata,
// which is where the accessors look. A null pointer leaves that key out altogether, and the text
// need not be an object.
SkillDescriptor descriptor_with_meta(std::string source, const char* metadata_json) {
  SkillDescriptor d;
  d.source = std::move(source);
  if (metadata_json != nullptr) d.metadata["metadata"] = json::parse(metadata_json).value();
  return d;
}

TEST(SkillDescriptor, WritesEveryMemberInOrder) {
  // The last two members are absent from the input, read as empty, and are still written out as []
  // and {}.
  auto bare = SkillDescriptor::from_json(std::string("{") + kSixMembers + "}");
  ASSERT_TRUE(bare) << bare.error().message;
  const std::string bare_text = std::string("{") + kSixMembers + R"(,"required_capabilities":[],"metadata":{}})";
  EXPECT_EQ(bare->to_json(), bare_text);
  EXPECT_EQ(json::to_string(bare->to_value()), bare_text);

  // Members in reverse order, an extra member, metadata keys out of order with nested objects.
  auto full = SkillDescriptor::from_json(
      R"({"extra":{"x":[1]},"metadata":{"metadata":{"kovra-load":"always","b":"1"},"compatibility":"any",)"
      R"("z":[{"y":1,"a":2}]},"required_capabilities":["shell","shell"],"content_hash":"h","revision":"r1",)"
      R"("description":"tab\t lf\n us\u001f é","name":"pdf","source":"local","id":"local:abc"})");
  ASSERT_TRUE(full) << full->to_json();
  // The writer uses its own member order whatever the input had, and the unknown "extra" is gone.
  // The outermost metadata keys are sorted, but nested objects keep the order they were read in:
  // kovra-load before b, y before a. Repeated capabilities stay.
  EXPECT_EQ(full->to_json(),
            R"({"id":"local:abc","source":"local","name":"pdf","description":"tab\t lf\n us\u001f é","revision":"r1",)"
            R"("content_hash":"h","required_capabilities":["shell","shell"],"metadata":{"compatibility":"any",)"
            R"("metadata":{"kovra-load":"always","b":"1"},"z":[{"y":1,"a":2}]}})");
  // Writing directly and writing by way of a JSON value must give identical text.
  EXPECT_EQ(json::to_string(full->to_value()), full->to_json());
  EXPECT_EQ(SkillDescriptor::from_value(full->to_value()).value(), *full);
  EXPECT_EQ(to_json({*bare, *full}), "[" + bare->to_json() + "," + full->to_json() + "]");

  // Repeated keys inside metadata keep the last value.
  auto repeated = SkillDescriptor::from_json(std::string("{") + kSixMembers + R"(,"metadata":{"k":1,"k":2}})");
  // This holds only inside metadata; a repeated member of the descriptor itself is refused as a
  // duplicate field.
  ASSERT_TRUE(repeated);
  EXPECT_EQ(json::to_string(repeated->metadata.at("k")), "2");

  // The array form goes by position, and the same two members may be left off its end.
  auto array = SkillDescriptor::from_json(R"(["i","s","n","d","r","h"])");
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->required_capabilities.empty());
  EXPECT_TRUE(array->metadata.empty());
}

TEST(SkillDescriptor, ReaderRefusals) {
  const std::string six = kSixMembers;
  struct Case {
    std::string text;
    const char* error;
  };
  // The path after "at" names the member at fault, with $ for the record itself. If several
  // members are missing the first in record order is named, so {"name":"n"} complains about `id`.
  // In the row with trailing text the opening brace is column 1, the six members end at column
  // 110, the closing brace and the space take 111 and 112, and the second object starts at 113.
  const Case cases[] = {
      {"{" + six + R"(,"metadata":null})", "invalid type: null, expected a map at $.metadata"},
      {"{" + six + R"(,"required_capabilities":"shell"})",
       "invalid type: string \"shell\", expected a sequence at $.required_capabilities"},
      {"{" + six + R"(,"name":"again"})", "duplicate field `name` at $"},
      {R"({"id":"i","source":"s","name":"n","description":"d","content_hash":"h"})", "missing field `revision` at $"},
      {R"({"name":"n"})", "missing field `id` at $"},
      {R"(["i","s","n","d","r"])", "invalid length 5, expected struct SkillDescriptor with 8 elements at $"},
      {R"(["i","s","n","d","r","h",[],{},null])",
       "invalid length 9, expected fewer elements in array at $"},
      {"{" + six + "} {}", "trailing characters at line 1 column 113"},
      {"42", "invalid type: integer `42`, expected struct SkillDescriptor at $"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = SkillDescriptor::from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // White space after the record is not trailing text.
  EXPECT_TRUE(SkillDescriptor::from_json("{" + six + "} \n\t\r"));
}

TEST(SkillDescriptor, NestingDepthInText) {
  // The descriptor's object is the first level and `metadata` the second.
  auto nested = [](std::size_t levels) {
    std::string value;
    for (std::size_t i = 0; i < levels; ++i) value += '[';
    for (std::size_t i = 0; i < levels; ++i) value += ']';
    return std::string("{") + kSixMembers + R"(,"metadata":{"deep":)" + value + "}}";
  };
  // With the two outer levels 125 brackets make 127, which passes; 126 make 128 and are refused.
  EXPECT_TRUE(SkillDescriptor::from_json(nested(125)));
  auto too_deep = SkillDescriptor::from_json(nested(126));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
}

TEST(SkillDescriptor, Accessors) {
  struct VersionCase {
    const char* metadata;
    std::uint64_t version;
  };
  // The text is trimmed, Unicode spaces included, and may carry one plus sign before its digits.
  // Whatever does not read that way gives 0: a minus sign, a fraction, a JSON number instead of a
  // string, or 18446744073709551616, which is one past the largest 64-bit value and does not wrap.
  // A caller therefore cannot tell an unreadable version from an absent one.
  const VersionCase versions[] = {
      {R"({"kovra-version":"12"})", 12},
      {R"({"kovra-version":" 12 "})", 12},
      {R"({"kovra-version":"\u00a012\t"})", 12},
      {R"({"kovra-version":"+12"})", 12},
      {R"({"kovra-version":"18446744073709551615"})", 18446744073709551615u},
      {R"({"kovra-version":"-12"})", 0},
      {R"({"kovra-version":"12a"})", 0},
      {R"({"kovra-version":"1.0"})", 0},
      {R"({"kovra-version":"1 2"})", 0},
      {R"({"kovra-version":"++1"})", 0},
      {R"({"kovra-version":"+"})", 0},
      {R"({"kovra-version":"18446744073709551616"})", 0},
      {R"({"kovra-version":""})", 0},
      {R"({"kovra-version":12})", 0},
      {R"({})", 0},
      {R"("kovra-version")", 0},
      {nullptr, 0},
  };
  for (const auto& c : versions) {
    SCOPED_TRACE(c.metadata == nullptr ? "no metadata" : c.metadata);
    EXPECT_EQ(descriptor_with_meta("system", c.metadata).version(), c.version);
  }
  // Top-level entries are not the front matter's metadata mapping.
  SkillDescriptor top;
  top.metadata["kovra-version"] = "3";
  // The entry above sits beside the "metadata" key instead of inside it, so it is not found.
  EXPECT_EQ(top.version(), 0u);

  struct PreloadCase {
    const char* source;
    const char* metadata;
    bool preloaded;
  };
  // Nothing is trimmed or folded here, unlike for the version: the value must be exactly the
  // string "always". The last row shows that the same value does not count for the source
  // "builtin".
  const PreloadCase preloads[] = {
      {"system", R"({"kovra-load":"always"})", true},
      {"system", R"({"kovra-load":"Always"})", false},
      {"system", R"({"kovra-load":" always"})", false},
      {"system", R"({"kovra-load":true})", false},
      {"system", R"({})", false},
      {"builtin", R"({"kovra-load":"always"})", false},
  };
  for (const auto& c : preloads) {
    SCOPED_TRACE(std::string(c.source) + " " + c.metadata);
    EXPECT_EQ(descriptor_with_meta(c.source, c.metadata).preloaded(), c.preloaded);
  }
  // meta hands back the text as stored, outer spaces included, and its keys are case-sensitive.
  EXPECT_EQ(descriptor_with_meta("system", R"({"kovra-min-desktop":" 1.2 "})").meta("kovra-min-desktop"), " 1.2 ");
  EXPECT_FALSE(descriptor_with_meta("system", R"({"Kovra-min-desktop":"1"})").meta("kovra-min-desktop"));
}

// Fills the map by hand, so none of the checks made when a package is built apply. Some entries
// are there to be refused on access.
SkillRevision revision() {
  SkillRevision r;
  r.descriptor = SkillDescriptor::from_json(R"(["system:pdf","system","pdf","d","1","h"])").value();
  r.files["SKILL.md"] = base64::encode("---\nname: pdf\n---\nbody\n");
  r.files["scripts/run.sh"] = base64::encode("echo hi\n");
  r.files["empty.txt"] = "";
  // The entry exists under this exact key, so a refusal shows that the path is judged before the
  // map is searched.
  r.files["a/../SKILL.md"] = base64::encode("sneaky");
  // Lacks the "==" that would complete it, and is refused for its length of 2.
  r.files["unpadded.txt"] = "eA";
  // Two valid groups of four with a line break between them make 9 characters, which is not a
  // multiple of four.
  r.files["wrapped.txt"] = "eHl6\neHl6";
  return r;
}

TEST(SkillRevision, File) {
  const SkillRevision r = revision();
  struct Case {
    const char* path;
    const char* bytes;   // expected bytes, or nullptr
    const char* error;   // expected error text
  };
  // An empty file is a success with no bytes, not a missing one. Paths are compared with case, so
  // skill.md is well formed but unavailable. An unsafe path has a dot segment, an empty segment, a
  // leading or trailing slash, a backslash, a drive-like colon, or nothing at all.
  const Case cases[] = {
      {"SKILL.md", "---\nname: pdf\n---\nbody\n", nullptr},
      {"scripts/run.sh", "echo hi\n", nullptr},
      {"empty.txt", "", nullptr},
      {"a/../SKILL.md", nullptr, "skill_unsafe_path"},
      {"./SKILL.md", nullptr, "skill_unsafe_path"},
      {"/SKILL.md", nullptr, "skill_unsafe_path"},
      {"scripts//run.sh", nullptr, "skill_unsafe_path"},
      {"scripts/", nullptr, "skill_unsafe_path"},
      {"c:run.sh", nullptr, "skill_unsafe_path"},
      {"scripts\\run.sh", nullptr, "skill_unsafe_path"},
      {"", nullptr, "skill_unsafe_path"},
      {"skill.md", nullptr, "skill_resource_unavailable"},
      {"unpadded.txt", nullptr, "Invalid input length: 2"},
      {"wrapped.txt", nullptr, "Invalid input length: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = r.file(c.path);
    // A row with `bytes` set expects success, and otherwise `error` must be set.
    if (c.bytes != nullptr) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(error_text(got.error()), c.error);
    }
  }
  auto missing = r.file("missing.txt");
  // A missing file carries a code together with advice for the user, and SkillError::of recovers
  // both.
  auto skill_error = SkillError::of(missing.error());
  ASSERT_TRUE(skill_error);
  EXPECT_EQ(*skill_error, (SkillError{"skill_resource_unavailable", "Choose a resource in the installed skill."}));
  EXPECT_EQ(
      skill_error->debug_string(),
      R"(SkillError { code: "skill_resource_unavailable", message: "Choose a resource in the installed skill." })");
  // No SkillError comes back for an unsafe path, although its text looks like a skill code, nor
  // for a decoding failure. Callers have to allow for the empty answer.
  EXPECT_FALSE(SkillError::of(r.file("/x").error()));
  EXPECT_FALSE(SkillError::of(r.file("unpadded.txt").error()));
}

// The longest accepted path has 1024 bytes. A zero byte inside is refused, and dots are fine as
// part of a longer segment such as ".b" or "c..".
TEST(SafePath, Lengths) {
  EXPECT_TRUE(safe_path(std::string(1024, 'a')));
  EXPECT_FALSE(safe_path(std::string(1025, 'a')));
  EXPECT_FALSE(safe_path(std::string("a\0b", 3)));
  EXPECT_TRUE(safe_path("a/.b/c.."));
}

TEST(SkillRevision, Resources) {
  SkillRevision r;
  r.files["SKILL.md"] = base64::encode("x");
  r.files["a/b.txt"] = base64::encode("yz");
  r.files["empty"] = "";
  auto listed = r.resources();
  ASSERT_TRUE(listed) << listed.error().message;
  // Size and digest belong to the decoded bytes, not to the base64 text: "yz" counts 2. The
  // entries follow the byte order of the paths, which puts SKILL.md before a/b.txt. The digest of
  // the empty file is written out, so that row does not lean on sha256_hex.
  const std::vector<SkillResource> expected = {
      {"SKILL.md", sha256_hex("x"), 1},
      {"a/b.txt", sha256_hex("yz"), 2},
      {"empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0},
  };
  EXPECT_EQ(*listed, expected);
  EXPECT_EQ(
      json::to_string(to_value(*listed)),
      R"([{"path":"SKILL.md","sha256":")" + sha256_hex("x") + R"(","bytes":1},{"path":"a/b.txt","sha256":")" +
          sha256_hex("yz") +
          R"(","bytes":2},{"path":"empty","sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
          R"("bytes":0}])");

  EXPECT_TRUE(SkillRevision{}.resources().value().empty());
  r.files["bad"] = "eA";
  // One undecodable file fails the whole listing; no partial list is returned.
  auto failed = r.resources();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Invalid input length: 2");
  // Removed first, so that the unsafe path is the one fault left.
  r.files.erase("bad");
  r.files["../x"] = "";
  EXPECT_EQ(error_text(r.resources().error()), "skill_unsafe_path");
}

TEST(SkillRevision, JsonForm) {
  const std::string descriptor = std::string("{") + kSixMembers + "}";
  // A file listed twice keeps its last text, here "eg==", and the unknown "status" is ignored. The
  // descriptor may come after the files.
  auto read = SkillRevision::from_json(
      R"({"files":{"b.md":"eA==","SKILL.md":"eQ==","b.md":"eg=="},"status":1,"descriptor":)" + descriptor + "}");
  ASSERT_TRUE(read) << read.error().message;
  // The output starts with the descriptor, fills in its defaults and sorts the files by path.
  EXPECT_EQ(read->to_json(),
            R"({"descriptor":{)" + std::string(kSixMembers) +
                R"(,"required_capabilities":[],"metadata":{}},"files":{"SKILL.md":"eQ==","b.md":"eg=="}})");
  EXPECT_EQ(SkillRevision::from_json(read->to_json()).value(), *read);

  // The positional form is descriptor, then files, and an empty file map is accepted.
  auto array = SkillRevision::from_json(R"([)" + descriptor + R"(,{}])");
  ASSERT_TRUE(array);
  struct Case {
    std::string text;
    const char* error;
  };
  // A repeated "files" member is refused, unlike a repeated path within it. Faults inside the
  // descriptor carry its path, as in $.descriptor, so nested records report where they sit.
  const Case cases[] = {
      {R"({"files":{}})", "missing field `descriptor` at $"},
      {R"({"descriptor":)" + descriptor + "}", "missing field `files` at $"},
      {R"({"files":{},"files":{},"descriptor":)" + descriptor + "}", "duplicate field `files` at $"},
      {R"({"files":{"a":1},"descriptor":)" + descriptor + "}",
       "invalid type: integer `1`, expected a string at $.files.a"},
      {R"({"files":{},"descriptor":{"id":"i"}})", "missing field `source` at $.descriptor"},
      {"[" + descriptor + "]", "invalid length 1, expected struct SkillRevision with 2 elements at $"},
      {R"("rev")", "invalid type: string \"rev\", expected struct SkillRevision at $"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = SkillRevision::from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace kovra::agent_skills
