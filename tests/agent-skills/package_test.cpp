/*
 * Drives the skill package code from literal text: front matter is wrapped in its fences, placed
 * in a file map under SKILL.md and passed to SkillRevision::from_files, or read directly with
 * frontmatter. Most tests walk a table whose result column holds either the success value or the
 * failure text, so one comparison covers both outcomes. The tables pin limits from both sides and
 * pair two faults in one input to show which check answers first. The later tests take a finished
 * revision, alter a copy or its stored form, and ask validate and body what they make of it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/agent_skills/package.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_skills {
namespace {

// The closing fence is appended directly, so `yaml` has to end in its own newline; "name: pdf"
// without one would give the line "name: pdf---" and no closing fence. An empty `yaml` gives two
// fences in a row.
std::string skill_md(const std::string& yaml, const std::string& body = "Do it.\n") {
  return "---\n" + yaml + "---\n" + body;
}

// Ends in a newline so that tests can append further members or go straight to the closing fence.
const std::string kBasic = "name: pdf\ndescription: Reads PDFs.\n";

// `md` is stored last and replaces a SKILL.md already in `extra`. The identity is fixed at source
// "local" and key "k", and the empty third argument leaves the revision label to be derived from
// the content.
Result<SkillRevision> build(std::string md, PackageFiles extra = {}) {
  extra["SKILL.md"] = std::move(md);
  return SkillRevision::from_files("local", "k", "", std::move(extra));
}

// The failure text callers pass on: the code of skill failures, the reader's message otherwise.
std::string failure(const Result<SkillRevision>& r) { return r ? std::string("ok") : r.error().message; }
// For skill failures the code and the message are the same text. They differ for failures of the
// readers underneath, where the code is a short word such as "yaml" or "utf8" and the message is
// free text.
std::string code(const Result<SkillRevision>& r) { return r ? std::string("ok") : r.error().code; }

TEST(Frontmatter, LayoutOfTheFencedBlock) {
  // Exactly 65536 bytes: the 35 of kBasic, one '#', 65499 times 'x' and the newline. The filler is
  // a YAML comment, so name and description still read as in kBasic.
  const std::string long_yaml = kBasic + "#" + std::string(65536 - kBasic.size() - 2, 'x') + "\n";
  ASSERT_EQ(long_yaml.size(), 65536u);
  struct Case {
    std::string text;
    std::string result;  // "ok", a code, or "yaml" for the reader's own failures
  };
  // The fences are strict about spaces but not about carriage returns: "---\r\r\n" closes the
  // block, while "--- " and " ---" neither open nor close it. A closing fence at the very end of
  // the text counts, and the failure is then the empty body. The size limit includes 65536 itself;
  // adding "#\n" makes 65538 and fails, even where no closing line follows. A last line of 70000
  // bytes without a newline reads as unterminated instead.
  const std::vector<Case> cases = {
      {skill_md(kBasic), "ok"},
      {"---\r\nname: pdf\r\ndescription: Reads PDFs.\r\n---\r\nDo it.\r\n", "ok"},
      {"\xEF\xBB\xBF" + skill_md(kBasic), "ok"},
      {"---\n" + kBasic + "---\r\r\nDo it.", "ok"},
      {"--- \n" + kBasic + "---\nDo it.", "skill_missing_frontmatter"},
      {"----\n" + kBasic + "---\nDo it.", "skill_missing_frontmatter"},
      {"---", "skill_missing_frontmatter"},
      {" ---\n" + kBasic + "---\nDo it.", "skill_missing_frontmatter"},
      {"---\n" + kBasic + " ---\nDo it.\n--- \n", "skill_unterminated_frontmatter"},
      {"---\n" + kBasic, "skill_unterminated_frontmatter"},
      {"---\n" + kBasic + "---", "skill_invalid_description_or_body"},
      {"---\n" + kBasic + "---\n \n\t", "skill_invalid_description_or_body"},
      {skill_md(long_yaml), "ok"},
      {skill_md(long_yaml + "#\n"), "skill_frontmatter_too_large"},
      {"---\n" + long_yaml + "#\nno closing line", "skill_frontmatter_too_large"},
      {"---\n" + kBasic + std::string(70000, 'x'), "skill_unterminated_frontmatter"},
      {skill_md(""), "skill_invalid_frontmatter"},
      {skill_md("# only a comment\n\n"), "skill_invalid_frontmatter"},
      {skill_md("- a\n- b\n"), "skill_invalid_frontmatter"},
      {skill_md("plain\n"), "skill_invalid_frontmatter"},
      {skill_md("~\n"), "skill_invalid_frontmatter"},
      {skill_md(kBasic + "--- second\n"), "yaml"},
      {skill_md("name: [unclosed\n"), "yaml"},
  };
  for (const auto& c : cases) {
    auto r = build(c.text);
    // The cut to 80 bytes keeps the 64 KiB texts out of the failure output.
    EXPECT_EQ(code(r), c.result) << c.text.substr(0, 80);
    // The accepted layouts share the same two fields, so a carriage return or byte order mark that
    // leaked into a value would show here.
    if (r) {
      EXPECT_EQ(r->descriptor.name, "pdf");
      EXPECT_EQ(r->descriptor.description, "Reads PDFs.");
    }
  }
}

// The body starts right after the newline of the first closing fence. Its leading blank line, its
// spaces and a later "---" line are kept, and the fields keep the order of the source, name before
// description.
TEST(Frontmatter, SplitsBodyUnchanged) {
  auto parts = frontmatter(skill_md(kBasic, "\n  body  \n---\nmore"));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->body, "\n  body  \n---\nmore");
  EXPECT_EQ(json::to_string(json::Value(parts->fields)), R"({"name":"pdf","description":"Reads PDFs."})");
}

TEST(Frontmatter, ReadsYamlIntoJson) {
  struct Case {
    std::string yaml;
    std::string json;  // the "x" member, or the failure's message start
  };
  // Only some plain scalars change type: yes, no and 010 stay strings, while 0x1f becomes 31 and
  // 0o17 becomes 15. Infinity and NaN are written as null. 18446744073709551615, the largest
  // unsigned 64-bit value, stays exact, and 99999999999999999999 falls back to the double 1e20. Of
  // a repeated key the last value wins, and a number may be a key but a sequence may not.
  const std::vector<Case> cases = {
      {"x: [yes, no, '010', 010, ~, null, NULL, true, False, 12, -3, 0x1f, 0o17, 1.5, 1e3, .inf, .nan, '1.0', 1.]",
       R"(["yes","no","010","010",null,null,null,true,false,12,-3,31,15,1.5,1000.0,null,null,"1.0",1.0])"},
      {"x: 18446744073709551615", "18446744073709551615"},
      {"x: 99999999999999999999", "1e20"},
      {"x: \"q\"", R"("q")"},
      {"x: !!str 12", R"("12")"},
      {"x: |\n  a\n  b\n", R"("a\nb\n")"},
      {"x: {b: 1, a: {c: [1]}}", R"({"b":1,"a":{"c":[1]}})"},
      {"x: 1\nx: 2", "2"},
      {"a: &anchor [1, 2]\nx: [*anchor, *anchor]", "[[1,2],[1,2]]"},
      {"1: one\nx: ok", R"("ok")"},
      {"x: *missing", "unknown anchor missing"},
      {"x: [1\n", "did not find expected"},
      {"? [a]\n: 1\nx: 1", "a mapping key must be a scalar"},
  };
  for (const auto& c : cases) {
    auto parts = frontmatter(skill_md(c.yaml + "\n"));
    // The column is matched as a prefix here, so whatever the reader adds after it is not pinned.
    // A row that should have parsed lands here with its JSON text as the prefix and fails.
    if (!parts) {
      EXPECT_EQ(parts.error().code, "yaml");
      EXPECT_TRUE(parts.error().message.starts_with(c.json)) << c.yaml << ": " << parts.error().message;
      continue;
    }
    // The pointer refers into `parts`, which has to outlive it.
    const auto* x = parts->fields.if_contains("x");
    ASSERT_NE(x, nullptr) << c.yaml;
    EXPECT_EQ(json::to_string(*x), c.json) << c.yaml;
  }
}

TEST(Frontmatter, BoundsNestingAndAliasExpansion) {
  // The mapping that holds x is the first level, so `levels` counts one more than the brackets:
  // nested(64) writes 63 pairs. `levels` must be at least 1, since the length would otherwise be
  // negative.
  auto nested = [](int levels) { return "x: " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "\n"; };
  EXPECT_TRUE(frontmatter(skill_md(nested(64))));
  auto deep = frontmatter(skill_md(nested(65)));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "front matter nests deeper than 64 levels");

  // An alias copies its anchor's depth: 40 levels placed under 30 exceed the cap.
  auto aliased = frontmatter(skill_md("a: &d " + std::string(40, '[') + std::string(40, ']') + "\nx: " +
                                      std::string(30, '[') + "*d" + std::string(30, ']') + "\n"));
  // Taken alone both values fit: a reaches 41 levels and x 31, counting the outer mapping. With
  // the alias filled in, x reaches 1 + 30 + 40 = 71.
  ASSERT_FALSE(aliased);
  EXPECT_EQ(aliased.error().message, "front matter nests deeper than 64 levels");

  // Ten levels of ten-fold aliases would expand to 10^10 values.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Line i refers ten times to the anchor of line i - 1, so a1 stands for 100 scalars and a4 for
  // 100000. The text itself stays under a kilobyte and about ten levels deep, so neither the size
  // limit nor the nesting limit would stop it.
  for (int i = 1; i < 10; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += prev + (j < 9 ? ", " : "]\n");
  }
  auto expanded = frontmatter(skill_md(bomb));
  ASSERT_FALSE(expanded);
  EXPECT_EQ(expanded.error().message, "front matter expands to more than 100000 values");
}

TEST(SkillPackage, NameRule) {
  struct Case {
    std::string name;
    std::string result;  // the stored name, or the failure code
  };
  // Surrounding white space is dropped, also the no-break and em spaces that YAML escapes bring
  // in, and the ligature U+FB01 is normalized to "fi" before the name is stored. Letters outside
  // ASCII are allowed, capitals are not, and hyphens may stand only singly and between other
  // characters. 12 and [pdf] arrive as an integer and a sequence rather than as strings.
  const std::vector<Case> cases = {
      {"pdf-tools", "pdf-tools"},
      {"  pdf  ", "pdf"},
      {"\"\\u00a0pdf\\u2003\"", "pdf"},
      {"\"\\uFB01le\"", "file"},
      {"café", "café"},
      {"日本語", "日本語"},
      {"a2", "a2"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "skill_invalid_name"},
      {"Pdf", "skill_invalid_name"},
      {"pdf--tools", "skill_invalid_name"},
      {"-pdf", "skill_invalid_name"},
      {"pdf-", "skill_invalid_name"},
      {"pdf_tools", "skill_invalid_name"},
      {"pdf tools", "skill_invalid_name"},
      {"12", "skill_invalid_name"},
      {"\"\"", "skill_invalid_name"},
      {"[pdf]", "skill_invalid_name"},
  };
  for (const auto& c : cases) {
    auto r = build(skill_md("name: " + c.name + "\ndescription: d\n"));
    // The stored name is compared, not the one written, so trimming and normalization are part of
    // the expectation.
    EXPECT_EQ(r ? r->descriptor.name : r.error().message, c.result) << c.name;
  }
  auto absent = build(skill_md("description: d\n"));
  EXPECT_EQ(failure(absent), "skill_invalid_name");
}

TEST(SkillPackage, DescriptionCompatibilityAndMetadataRules) {
  const std::string d1024(1024, 'd');
  struct Case {
    std::string yaml;
    std::string result;
  };
  // The description's length is taken with its outer spaces: 1024 letters and a space make 1025
  // and fail, and a description of spaces alone counts as empty. Compatibility differs, as three
  // spaces pass and only the empty string is refused. A compatibility key without a value is null
  // and fails, while leaving the key out is fine. Metadata values must be strings, hence '1.0'
  // passes and 1.0 does not.
  const std::vector<Case> cases = {
      {"description: " + d1024 + "\n", "ok"},
      {"description: \"" + d1024 + " \"\n", "skill_invalid_description_or_body"},
      {"description: '   '\n", "skill_invalid_description_or_body"},
      {"description: 12\n", "skill_invalid_description_or_body"},
      {"description: d\ncompatibility: '   '\n", "ok"},
      {"description: d\ncompatibility: ''\n", "skill_invalid_compatibility"},
      {"description: d\ncompatibility: 3\n", "skill_invalid_compatibility"},
      {"description: d\ncompatibility:\n", "skill_invalid_compatibility"},
      {"description: d\ncompatibility: " + std::string(500, 'c') + "\n", "ok"},
      {"description: d\ncompatibility: " + std::string(501, 'c') + "\n", "skill_invalid_compatibility"},
      {"description: d\nmetadata: {a: x, kovra-version: '1.0'}\n", "ok"},
      {"description: d\nmetadata: {kovra-version: 1.0}\n", "skill_invalid_metadata"},
      {"description: d\nmetadata: {a: true}\n", "skill_invalid_metadata"},
      {"description: d\nmetadata: [a]\n", "skill_invalid_metadata"},
      {"description: d\nmetadata: a\n", "skill_invalid_metadata"},
      // Name before description, description before compatibility, compatibility before metadata.
      {"name: Bad\ndescription: ''\n", "skill_invalid_name"},
      {"description: ''\ncompatibility: 1\n", "skill_invalid_description_or_body"},
      {"description: d\ncompatibility: 1\nmetadata: 1\n", "skill_invalid_compatibility"},
  };
  for (const auto& c : cases) {
    // Rows about other members get a valid name in front, because a missing name would be reported
    // before the fault they are after.
    const std::string yaml = c.yaml.starts_with("name:") ? c.yaml : "name: pdf\n" + c.yaml;
    EXPECT_EQ(failure(build(skill_md(yaml))), c.result) << c.yaml.substr(0, 60);
  }
}

// Expected order of the checks: identity, file count and total size, paths, presence of SKILL.md,
// then its text. Rows with two faults name the earlier one.
TEST(SkillPackage, PackageChecksInOrder) {
  const std::string md = skill_md(kBasic);
  // SKILL.md counts towards `n`, so files_of(200) adds f1 to f199.
  auto files_of = [&](std::size_t n) {
    PackageFiles files{{"SKILL.md", md}};
    for (std::size_t i = 1; i < n; ++i) files["f" + std::to_string(i)] = "";
    return files;
  };
  // `total` must not be below the size of `md`, as the unsigned subtraction would wrap around.
  auto sized = [&](std::uint64_t total) {
    return PackageFiles{{"SKILL.md", md}, {"big", std::string(total - md.size(), 'b')}};
  };
  struct Case {
    std::string source;
    std::string key;
    PackageFiles files;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"", "k", {{"../x", ""}}, "skill_invalid_identity"},
      {std::string(129, 's'), "k", {}, "skill_invalid_identity"},
      {"s", std::string(513, 'k'), {}, "skill_invalid_identity"},
      {std::string(128, 's'), std::string(512, 'k'), files_of(1), "ok"},
      {"s", "k", files_of(200), "ok"},
      {"s", "k", [&] { auto f = files_of(201); f["../bad"] = ""; return f; }(), "skill_package_too_large"},
      {"s", "k", sized(kMaxPackageBytes), "ok"},
      {"s", "k", [&] { auto f = sized(kMaxPackageBytes + 1); f["a//b"] = ""; return f; }(), "skill_package_too_large"},
      {"s", "k", {{"SKILL.md", md}, {"a/../b", ""}}, "skill_unsafe_path"},
      {"s", "k", {{"skill.md", md}}, "skill_missing_entrypoint"},
      {"s", "k", {{"sub/SKILL.md", md}}, "skill_missing_entrypoint"},
      {"s", "k", {{"SKILL.md", "---\nname: p\xff\n"}, {"a/../b", ""}}, "skill_unsafe_path"},
  };
  for (const auto& c : cases) {
    // Calls from_files directly because build would put in the SKILL.md that some rows leave out.
    auto r = SkillRevision::from_files(c.source, c.key, "", c.files);
    EXPECT_EQ(failure(r), c.result) << c.source.size() << " " << c.files.size();
  }
  auto not_utf8 = build("---\nname: p\xff\ndescription: d\n---\nx");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().code, "utf8");
}

TEST(SkillPackage, FillsTheRevision) {
  const std::string md = skill_md(
      "name: pdf\ndescription: ' Reads PDFs. '\nzeta: [1, {b: 2, a: 3}]\ncompatibility: linux\n"
      "metadata:\n  kovra-required-capabilities: \"  shell  net\\u2003shell \"\n  kovra-load: always\n");
  // The length is given explicitly; without it the string would end at the leading zero byte.
  auto r = SkillRevision::from_files("system", "pdf", "", {{"SKILL.md", md}, {"a.txt", std::string("\x00\xff", 2)}});
  ASSERT_TRUE(r) << r.error().message;
  const auto& d = r->descriptor;
  EXPECT_EQ(d.id, "system:pdf");
  EXPECT_EQ(d.source, "system");
  EXPECT_EQ(d.description, " Reads PDFs. ");
  // With an empty label the content hash serves as the revision.
  EXPECT_EQ(d.revision, d.content_hash);
  // The list is split at any run of white space, U+2003 included, and keeps its order and its
  // repeated entry.
  EXPECT_EQ(d.required_capabilities, (std::vector<std::string>{"shell", "net", "shell"}));
  EXPECT_TRUE(d.preloaded());
  // Front matter members other than name and description end up here. The outer keys come out
  // sorted, zeta last, while nested objects keep their written order, b before a.
  EXPECT_EQ(json::to_string(d.to_value().at("metadata")),
            R"({"compatibility":"linux","metadata":{"kovra-required-capabilities":"  shell  net)" "\u2003" R"(shell ",)"
            R"("kovra-load":"always"},"zeta":[1,{"b":2,"a":3}]})");
  EXPECT_EQ(r->files.at("a.txt"), base64::encode(std::string("\x00\xff", 2)));
  EXPECT_EQ(r->files.at("SKILL.md"), base64::encode(md));
  EXPECT_EQ(r->body().value(), "Do it.\n");

  auto labelled = SkillRevision::from_files("git-abc", "root", "deadbeef", {{"SKILL.md", md}});
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->descriptor.revision, "deadbeef");
}

TEST(SkillPackage, ContentHashGoldenVector) {
  EXPECT_EQ(hash_files({{"SKILL.md", "x"}, {"a.txt", "y"}}),
            "86e404e8ddcd71c7f617884ce95cad106d72493c17f47c22deb355dc82cac6bb");
  // An empty map feeds nothing to the digest, so no header or count is mixed in.
  EXPECT_EQ(hash_files({}), sha256_hex(""));
  EXPECT_EQ(kMaxStoredPackageChars, 13981816u);
}

TEST(SkillPackage, ValidateRebuildsTheStoredRevision) {
  auto built = build(skill_md(kBasic + "metadata: {kovra-required-capabilities: shell}\n"), {{"a.txt", "y"}});
  ASSERT_TRUE(built);
  // Each edit gets its own copy of `built`, so the changes do not add up from one expectation to
  // the next.
  auto edit = [&](auto change) {
    SkillRevision r = *built;
    change(r);
    auto v = r.validate();
    return v ? std::string("ok") : v.error().message;
  };
  EXPECT_EQ(edit([](SkillRevision&) {}), "ok");
  // The label is free text to validate: changing it alone is accepted, unlike the fields that are
  // derived from the files.
  EXPECT_EQ(edit([](SkillRevision& r) { r.descriptor.revision = "other"; }), "ok");
  EXPECT_EQ(edit([](SkillRevision& r) { r.files["a.txt"] = base64::encode("z"); }), "skill_integrity_mismatch");
  EXPECT_EQ(edit([](SkillRevision& r) { r.descriptor.name = "other"; }), "skill_integrity_mismatch");
  EXPECT_EQ(edit([](SkillRevision& r) { r.descriptor.description += " "; }), "skill_integrity_mismatch");
  EXPECT_EQ(edit([](SkillRevision& r) { r.descriptor.required_capabilities.clear(); }), "skill_integrity_mismatch");
  EXPECT_EQ(edit([](SkillRevision& r) { r.descriptor.metadata["extra"] = 1; }), "skill_integrity_mismatch");
  EXPECT_EQ(edit([](SkillRevision& r) { r.descriptor.id = "localx:k"; }), "skill_invalid_identity");
  EXPECT_EQ(edit([](SkillRevision& r) { r.descriptor.source = ""; }), "skill_invalid_identity");
  // The identity check comes last: a content fault is reported first.
  EXPECT_EQ(edit([](SkillRevision& r) {
              r.descriptor.id = "x";
              r.descriptor.name = "other";
            }),
            "skill_integrity_mismatch");
  EXPECT_EQ(edit([](SkillRevision& r) { r.files.erase("SKILL.md"); }), "skill_missing_entrypoint");
  // "eQ" is "eQ==" without its padding. The decoder's own message comes through, so the test asks
  // only that it is no skill code.
  const auto unpadded = edit([](SkillRevision& r) { r.files["a.txt"] = "eQ"; });
  EXPECT_NE(unpadded, "ok");
  EXPECT_FALSE(unpadded.starts_with("skill_"));
  // Limits hold before decoding: undecodable texts beyond them still read as too large.
  EXPECT_EQ(edit([](SkillRevision& r) {
              // With SKILL.md and a.txt this makes 202 files, above the limit of 200, and "!" is
              // not base64.
              for (int i = 0; i < 200; ++i) r.files["f" + std::to_string(i)] = "!";
            }),
            "skill_package_too_large");
  // The new text fills the limit by itself, and the two files already present push the sum over
  // it.
  EXPECT_EQ(edit([](SkillRevision& r) { r.files["big"] = std::string(kMaxStoredPackageChars, '!'); }),
            "skill_package_too_large");

  // Front matter values that JSON cannot hold exactly still agree once stored and read back.
  auto special = build(skill_md(kBasic + "x: [.inf, 1e999, 1.0, 18446744073709551615, -9223372036854775808]\n"));
  ASSERT_TRUE(special);
  // validate reads SKILL.md again and compares the outcome with metadata that has been through
  // JSON text. Both ways must end in the same values, also for .inf, which JSON can write only as
  // null.
  auto stored = SkillRevision::from_json(special->to_json());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->validate());
}

// body works from the stored SKILL.md alone and does not apply the package rules: the last text
// has no description and still gives its body, spaces unchanged.
TEST(SkillPackage, BodyOfAStoredRevision) {
  SkillRevision r;
  r.descriptor.source = "local";
  EXPECT_EQ(error_text(r.body().error()), "skill_resource_unavailable");
  // The byte C3 opens a two-byte UTF-8 sequence that never ends.
  r.files["SKILL.md"] = base64::encode("---\nname: a\n---\n\xc3");
  EXPECT_EQ(r.body().error().code, "utf8");
  r.files["SKILL.md"] = base64::encode("no front matter");
  EXPECT_EQ(r.body().error().message, "skill_missing_frontmatter");
  r.files["SKILL.md"] = base64::encode("---\nname: a\n---\n  body \n");
  EXPECT_EQ(r.body().value(), "  body \n");
}

}  // namespace
}  // namespace kovra::agent_skills
