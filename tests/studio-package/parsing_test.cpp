// The framing of studio.json and integrity.json failures: limits, JSON, the contract number, and
// the schema's errors as the person reads them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kovra/studio_package/parsing.hpp"
#include "package_fixture.hpp"

namespace kovra::studio_package {
namespace {

using testing::outcome;

// Pads a JSON object text with blanks before its closing brace to exactly `size` bytes.
std::string padded(std::string text, std::size_t size) {
  text.insert(text.size() - 1, std::string(size - text.size(), ' '));
  return text;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ParseManifest, FramesEachFailure) {
  const std::string good = test_support::minimal_manifest();
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // the whole text, or a prefix when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"at the size limit", padded(good, 65536), "ok"},
      {"one byte over, not even JSON", std::string(65537, 'x'), "studio.json vượt quá 64 KB."},
      {"empty", "", "studio.json không phải JSON hợp lệ.: ", true},
      {"trailing text", good + "x", "studio.json không phải JSON hợp lệ.: ", true},
      {"invalid UTF-8", "{\"id\":\"\xff\"}", "studio.json không phải JSON hợp lệ.: ", true},
      {"contract 2 before a broken rest", R"({"contract":2,"id":5})",
       "Studio cần hợp đồng 2; Kovra Desktop này hỗ trợ hợp đồng 1."},
      {"contract as text", R"({"contract":"2"})", "studio.json không đúng hợp đồng Studio 1: /contract", true},
      {"contract -1", R"({"contract":-1})", "studio.json không đúng hợp đồng Studio 1: /contract", true},
      {"contract 1.5", R"({"contract":1.5})", "studio.json không đúng hợp đồng Studio 1: /contract", true},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(parse_manifest(c.text));
    if (c.prefix) {
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.name << ": " << got;
      EXPECT_GT(got.size(), c.expected.size()) << c.name << ": the reader's error is the cause";
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(ParseManifest, SchemaErrorsAtTheRootHaveNoPointer) {
  for (const char* text : {"[]", "\"notes\""}) {
    const std::string got = outcome(parse_manifest(text));
    const std::string head = "studio.json không đúng hợp đồng Studio 1: ";
    ASSERT_EQ(got.rfind(head, 0), 0u) << got;
    const std::string errors = got.substr(head.size());
    EXPECT_EQ(count_of(errors, "; "), 0u) << got;
    EXPECT_NE(errors.front(), '/') << got;
  }
}

TEST(ParseManifest, ReportsAtMostFiveSchemaErrors) {
  // Seven faults: a bad id, version "1.0", four modes, an icon "/x", an unknown member, locale
  // "EN", an empty name.
  const std::string text =
      R"({"contract":1,"id":"Bad Id","name":{},"version":"1.0","icon":"/x","locales":["EN"],"extra":true,)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel","window","detached","panel"],"default":"panel"}}})";
  const std::string got = outcome(parse_manifest(text));
  ASSERT_EQ(got.rfind("studio.json không đúng hợp đồng Studio 1: ", 0), 0u) << got;
  EXPECT_EQ(count_of(got, "; "), 4u) << got;
}

TEST(ParseIntegrity, FramesEachFailure) {
  const std::string good = test_support::integrity_for(test_support::minimal_studio());
  EXPECT_EQ(outcome(parse_integrity(padded(good, 2097152))), "ok");
  EXPECT_EQ(outcome(parse_integrity(std::string(2097153, ' '))), "integrity.json quá lớn.");
  EXPECT_EQ(outcome(parse_integrity("")).rfind("integrity.json không phải JSON hợp lệ.: ", 0), 0u);
  // The record has no contract number: a member of that name is merely unexpected.
  std::string with_contract = good;
  with_contract.insert(1, "\"contract\":2,");
  const std::string got = outcome(parse_integrity(with_contract));
  EXPECT_EQ(got.rfind("integrity.json không đúng hợp đồng Studio 1: ", 0), 0u) << got;
  EXPECT_EQ(got.find("Studio cần hợp đồng"), std::string::npos) << got;
}

}  // namespace
}  // namespace kovra::studio_package
