// The integrity record: its exact pretty text (the package digest is the hash of those bytes) and
// what its reader refuses.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract_fixtures.hpp"
#include "kovra/studio_contract/integrity.hpp"

namespace kovra::studio_contract {
namespace {

// The round brackets matter: with braces this would be a string of two characters, the one with
// code 64 and "a", not 64 times "a". The two digests use different letters so that a digest
// written beside the wrong path shows up.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// Fixes the indent at two blanks, the form that the exact texts below spell out.
std::string pretty(const StudioIntegrity& r) {
  std::string out;
  r.write_json_pretty(out, "  ");
  return out;
}

TEST(StudioIntegrityRecord, PrettyTextIsExactWithPathsInByteOrderAndNoFinalLineBreak) {
  // studio.json is given first but must be written second, so the order of the text comes from the
  // paths and not from the order of entry.
  StudioIntegrity r{"sha256", {{"studio.json", kDigestB}, {"core.js", kDigestA}}};
  EXPECT_EQ(pretty(r), "{\n  \"algorithm\": \"sha256\",\n  \"files\": {\n    \"core.js\": \"" + kDigestA +
                           "\",\n    \"studio.json\": \"" + kDigestB + "\"\n  }\n}");

  // Byte order: capitals before lower case, "." before "/".
  StudioIntegrity order{"sha256",
                        {{"core.js", kDigestA}, {"a/b.txt", kDigestA}, {"Core.js", kDigestA}, {"a.txt", kDigestA}}};
  // In bytes "C" is 43 and "c" is 63, "." is 2e and "/" is 2f. So Core.js comes before core.js,
  // and a.txt before a/b.txt.
  const std::string text = pretty(order);
  EXPECT_LT(text.find("\"Core.js\""), text.find("\"core.js\""));
  EXPECT_LT(text.find("\"a.txt\""), text.find("\"a/b.txt\""));

  // A map without entries stays on one line as {}, with no line break between the braces.
  EXPECT_EQ(pretty(StudioIntegrity{"sha256", {}}), "{\n  \"algorithm\": \"sha256\",\n  \"files\": {}\n}");
  std::string tabs;
  // The given indent is repeated once per level, so a path inside "files" has two tabs before it.
  r.write_json_pretty(tabs, "\t");
  EXPECT_TRUE(tabs.starts_with("{\n\t\"algorithm\": \"sha256\",\n\t\"files\": {\n\t\t\"core.js\""));
}

TEST(StudioIntegrityRecord, PrettyTextReadsBackEqualThroughBothReaders) {
  StudioIntegrity r{"sha256", {{"ui/index.html", kDigestA}, {"studio.json", kDigestB}}};
  const std::string text = pretty(r);
  auto from_text = StudioIntegrity::from_json_text(text);
  ASSERT_TRUE(from_text) << from_text.error().message;
  EXPECT_EQ(*from_text, r);
  auto from_value = StudioIntegrity::from_value(fixtures::parsed(text));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, r);
}

TEST(StudioIntegrityRecord, ReaderRefusesWhatIsNotTheRecord) {
  struct IntegrityRow {
    std::string text;
    std::string message;
  };
  // With both members missing, the algorithm is the one reported. An unknown member is refused
  // even when the two known ones are present. A null counts as a wrong type, not as a missing
  // member.
  const std::vector<IntegrityRow> rows = {
      {R"({"algorithm":"sha256","files":{},"version":1})", "unknown field `version`, expected `algorithm` or `files`"},
      {"{}", "missing field `algorithm`"},
      {R"({"algorithm":"sha256"})", "missing field `files`"},
      {R"({"files":{}})", "missing field `algorithm`"},
      {R"({"algorithm":null,"files":{}})", "invalid type: null, expected a string"},
      {R"({"algorithm":"sha256","files":null})", "invalid type: null, expected a map"},
      {R"({"algorithm":"sha256","files":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {"[]", "invalid type: sequence, expected struct Integrity"},
      {R"("sha256")", R"(invalid type: string "sha256", expected struct Integrity)"},
  };
  for (const auto& row : rows) {
    auto r = StudioIntegrity::from_value(fixtures::parsed(row.text));
    // ASSERT stops the test here, because error() on the next line needs a failed result.
    ASSERT_FALSE(r) << row.text;
    EXPECT_EQ(r.error().message, row.message);
  }
  // The schema, not the reader, fixes the algorithm and the digest form.
  EXPECT_TRUE(StudioIntegrity::from_value(fixtures::parsed(R"({"algorithm":"sha512","files":{"/x":"AB"}})")));
  // A path given twice keeps its later digest.
  auto twice = StudioIntegrity::from_json_text(R"({"algorithm":"sha256","files":{"a":"1","a":"2"}})");
  ASSERT_TRUE(twice);
  // The digests "1" and "2" are far from 64 characters; the reader takes any string.
  EXPECT_EQ(twice->files.at("a"), "2");
}

}  // namespace
}  // namespace kovra::studio_contract
