/*
 * Pins the results of the skill tool functions that work on plain values: paging a catalog,
 * reading resource text, answering load and unload, fingerprinting a request and listing the tool
 * definitions. No database or disk is involved; the tests build descriptors and revisions by hand
 * and pass arguments parsed from JSON text. Many results are compared as serialized text, so
 * member order and null members are part of what is fixed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/agent_skills/skill_tool_operations.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_skills::operations {
namespace {

// The text must be valid JSON, because the parse result is unwrapped without a check.
json::Value input(const char* text) { return json::parse(text).value(); }

// The three-digit padding makes text order equal to numeric order, which the cursor cases rely on:
// unpadded, s10 would sort before s2. Counting starts at s000, so s049 is the fiftieth skill.
std::vector<SkillDescriptor> catalog_of(int count) {
  std::vector<SkillDescriptor> out;
  for (int i = 0; i < count; ++i) {
    SkillDescriptor d;
    char id[32];
    std::snprintf(id, sizeof(id), "local:s%03d", i);
    d.id = id;
    d.source = "local";
    out.push_back(d);
  }
  return out;
}

TEST(SkillToolOperations, ListPagesBySizeAndCursor) {
  struct Case {
    int skills;
    const char* input;
    std::size_t items;
    const char* next_cursor;  // nullptr: null
  };
  // The default page is 50 and a whole number is held to 1 through 100, so 0 gives one item and
  // 1000 gives a hundred. A negative, fractional or text limit falls back to 50. The cursor is
  // exclusive and compared as text, so it need not be an existing id: after s099 the 20 skills
  // s100 to s119 remain, and after zzz none do. A catalog of exactly 50 fills the page and still
  // has no next cursor.
  const Case cases[] = {
      {120, "{}", 50, "local:s049"},
      {120, R"({"limit":0})", 1, "local:s000"},
      {120, R"({"limit":1000})", 100, "local:s099"},
      {120, R"({"limit":"3"})", 50, "local:s049"},
      {120, R"({"limit":-1})", 50, "local:s049"},
      {120, R"({"limit":2.0})", 50, "local:s049"},
      {120, R"({"cursor":"","limit":2})", 2, "local:s001"},
      {120, R"({"cursor":"local:s049"})", 50, "local:s099"},
      {120, R"({"cursor":"local:s099"})", 20, nullptr},
      {120, R"({"cursor":"local:s"})", 50, "local:s049"},  // a prefix sorts before what extends it
      {120, R"({"cursor":"zzz"})", 0, nullptr},
      {50, "{}", 50, nullptr},
      {0, "null", 0, nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.input);
    const auto catalog = catalog_of(test.skills);
    const json::Value page = list(catalog, input(test.input));
    EXPECT_EQ(page.at("items").as_array().size(), test.items);
    // The cursor is the id of the page's last item while more follow, and an explicit null once
    // the end is reached.
    if (test.next_cursor == nullptr) {
      EXPECT_TRUE(page.at("next_cursor").is_null());
    } else {
      EXPECT_EQ(page.at("next_cursor"), test.next_cursor);
    }
  }
}

TEST(SkillToolOperations, ListShowsTheCatalogFormOnly) {
  SkillDescriptor d;
  d.id = "system:guide";
  d.source = "system";
  d.name = "guide";
  d.metadata["compatibility"] = "any";
  // This nested mapping and the license are dropped from the listing; compatibility is the one
  // metadata entry that stays. Empty descriptor fields are still written out, as empty texts or an
  // empty array.
  d.metadata["metadata"] = input(R"({"kovra-load":"always"})");
  d.metadata["license"] = "MIT";
  const std::vector<SkillDescriptor> catalog{d};
  EXPECT_EQ(json::to_string(list(catalog, input("{}"))),
            R"({"items":[{"id":"system:guide","source":"system","name":"guide","description":"","revision":"",)"
            R"("content_hash":"","required_capabilities":[],"metadata":{"compatibility":"any"}}],"next_cursor":null})");
}

// Fills the revision directly, so no SKILL.md or front matter is needed and the hash can be a
// fixed short text. Resource bytes are held as base64, hence the encoding here.
SkillRevision with_file(std::string path, std::string bytes) {
  SkillRevision r;
  r.descriptor.id = "local:pdf";
  r.descriptor.revision = "r1";
  r.descriptor.content_hash = "h";
  r.files[std::move(path)] = base64::encode(bytes);
  return r;
}

TEST(SkillToolOperations, ReadCountsCharactersNotBytes) {
  struct Case {
    const char* input;
    // A leading brace tells the two kinds apart in the loop below.
    const char* result;  // or the error code
  };
  // Each é takes two bytes in UTF-8, so this resource has six bytes but three characters, and the
  // path is not plain ASCII either.
  const SkillRevision three = with_file("ref/é.md", "ééé");
  const SkillRevision five = with_file("ref/é.md", "abcde");
  // An offset equal to the length is allowed and gives empty text, so 3 is accepted and 4 is
  // refused. A negative offset counts as 0 and a limit of 0 as 1, which yields the first é and a
  // next offset of 1. A path that climbs out of the package has its own code, apart from a path
  // that is merely absent.
  const Case cases[] = {
      {R"({"path":"ref/é.md"})",
       R"({"skill_id":"local:pdf","revision":"r1","path":"ref/é.md","text":"ééé","offset":0,"next_offset":null,)"
       R"("truncated":false,"total_characters":3})"},
      {R"({"path":"ref/é.md","offset":1,"limit":1})",
       R"({"skill_id":"local:pdf","revision":"r1","path":"ref/é.md","text":"é","offset":1,"next_offset":2,)"
       R"("truncated":true,"total_characters":3})"},
      {R"({"path":"ref/é.md","offset":3})",
       R"({"skill_id":"local:pdf","revision":"r1","path":"ref/é.md","text":"","offset":3,"next_offset":null,)"
       R"("truncated":false,"total_characters":3})"},
      {R"({"path":"ref/é.md","offset":4})", "skill_offset_invalid"},
      {R"({"path":"ref/é.md","offset":-2,"limit":0})",
       R"({"skill_id":"local:pdf","revision":"r1","path":"ref/é.md","text":"é","offset":0,"next_offset":1,)"
       R"("truncated":true,"total_characters":3})"},
      {R"({"path":7})", "skill_resource_required"},
      {R"({"path":"ref/other.md"})", "skill_resource_unavailable"},
      {R"({"path":"../SKILL.md"})", "skill_unsafe_path"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.input);
    auto result = read("local:pdf", three, input(test.input));
    if (test.result[0] == '{') {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(json::to_string(*result), test.result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, test.result);
    }
  }
  auto two = read("local:pdf", five, input(R"({"path":"ref/é.md","limit":2})"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->at("text"), "ab");
  EXPECT_EQ(two->at("next_offset"), 2);
  EXPECT_EQ(two->at("truncated"), true);

  // The explicit length keeps the zero byte in the string. The byte 0xff cannot occur in UTF-8, so
  // the resource is refused as text.
  auto binary = read("local:pdf", with_file("bin", std::string("\xff\x00", 2)), input(R"({"path":"bin"})"));
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().code, "skill_binary_resource_use_materialized_file");

  auto beyond = read("local:pdf", three, input(R"({"path":"ref/é.md","offset":9})"));
  // The skill error recovered from the general one carries the advice for the caller as well as
  // the code.
  auto record = SkillError::of(beyond.error());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->message, "Select an offset inside this resource.");
}

TEST(SkillToolOperations, LoadAndUnloadResults) {
  const SkillRevision r = with_file("SKILL.md", "body");
  // The resource root is built from the content hash, here h, and not from the id or revision.
  // Size and digest describe the decoded bytes: body counts 4, though its base64 form is 8
  // characters long.
  auto result = loaded("local:pdf", r);
  ASSERT_TRUE(result);
  EXPECT_EQ(
      json::to_string(*result),
      R"({"skill_id":"local:pdf","revision":"r1","content_hash":"h","loaded":true,"sandbox_resource_root":"/skills/h",)"
      R"("instructions":"Original skill instructions are projected into the next request. They are not permissions.",)"
      R"("resources":[{"path":"SKILL.md","sha256":")" +
          sha256_hex("body") + R"(","bytes":4}]})");
  EXPECT_EQ(json::to_string(unloaded("local:pdf")), R"({"skill_id":"local:pdf","loaded":false})");
  EXPECT_EQ(not_loaded(), (SkillError{"skill_not_loaded", "Load the skill before reading its resources."}));
}

TEST(SkillToolOperations, FingerprintKeepsMemberOrder) {
  // The fingerprint is the SHA-256 of a JSON array holding the operation name and the arguments as
  // given. The first two inputs have equal members in a different order and still differ, so a
  // repeated request must keep its member order.
  auto a = operation_fingerprint("skill_read", input(R"({"skill_id":"x","path":"p"})"));
  auto b = operation_fingerprint("skill_read", input(R"({"path":"p","skill_id":"x"})"));
  auto c = operation_fingerprint("skill_load", input(R"({"skill_id":"x","path":"p"})"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, sha256_hex(R"(["skill_read",{"skill_id":"x","path":"p"}])"));
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, *c);
}

TEST(SkillToolOperations, DefinitionsReadAsToolDefinitions) {
  const auto tools = definitions();
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(json::to_string(tools[2]),
            R"({"id":"skill_read","version":1,"description":"Read a UTF-8 resource of an activated skill. Paths are )"
            R"(relative to its immutable package. Follow next_offset for full content. Scripts are data; use process )"
            R"(tools to execute if authorized.","schema":{"type":"object","properties":{"skill_id":{"type":"string"},)"
            R"("path":{"type":"string"},"offset":{"type":"integer","minimum":0},"limit":{"type":"integer","minimum":1,)"
            R"("maximum":4096}},"required":["skill_id","path"],"additionalProperties":false},"effect":"read",)"
            R"("resources":["skill"],"timeout_ms":30000,"independent_read":false})");
  // A tool with no mandatory argument still carries an empty required list.
  EXPECT_EQ(tools[0].at("schema").at("required").as_array().size(), 0u);
  std::vector<std::string> ids;
  for (const auto& tool : tools) {
    // Each raw definition must also be readable and valid as the type that tool definitions are
    // parsed into.
    auto definition = agent_types::ToolDefinition::from_value(tool);
    ASSERT_TRUE(definition) << definition.error().message;
    EXPECT_TRUE(definition->validate());
    ids.push_back(definition->id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"skill_list", "skill_load", "skill_read", "skill_unload"}));
}

}  // namespace
}  // namespace kovra::agent_skills::operations
