// Entry checks of the Studio manifest's text lists, and the selections over the MCP catalog's
// listing that mcp.choose and a Studio core's tools make.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"
#include "kovra/runtime/mcp/chosen_tools.hpp"
#include "kovra/runtime/studios/core_tools.hpp"
#include "kovra/studio_contract/entry_checks.hpp"

namespace kovra::runtime {
namespace {

// Takes the parse result's value without checking it, so pass it only literals known to be
// well-formed JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(StudioEntryChecks, ListsAcceptOnlyWellFormedEntries) {
  struct Row {
    studio_contract::EntryCheck check;
    std::string entry;
    bool accepted;
  };
  const std::string label63 = std::string(63, 'a');
  // Three 63-character labels, three dots and a last label of 61 make 189 + 3 + 61 = 253
  // characters, the longest host accepted. One more "b" gives a 62-character label, still legal,
  // so that row is refused for total length alone.
  const std::string long_host = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
  // Limits come in pairs, one entry at the limit and one just past it: 16 and 17 path segments,
  // 128 and 129 path characters, 256 and 257 scope characters. Keep each pair together, since
  // either row alone would not pin the limit.
  const std::vector<Row> rows = {
      {&studio_contract::skill_path_check, "skills/review", true},
      {&studio_contract::skill_path_check, "@scope/skill-1.2", true},
      {&studio_contract::skill_path_check, "a/./b", false},
      {&studio_contract::skill_path_check, "a/../b", false},
      {&studio_contract::skill_path_check, ".hidden", false},
      {&studio_contract::skill_path_check, "/abs", false},
      {&studio_contract::skill_path_check, "a//b", false},
      {&studio_contract::skill_path_check, "a/", false},
      {&studio_contract::skill_path_check, "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p", true},
      {&studio_contract::skill_path_check, "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", false},
      {&studio_contract::skill_path_check, std::string(128, 'x'), true},
      {&studio_contract::skill_path_check, std::string(129, 'x'), false},
      {&studio_contract::locale_check, "vi", true},
      {&studio_contract::locale_check, "fil", true},
      {&studio_contract::locale_check, "en-US", true},
      {&studio_contract::locale_check, "en-us", false},
      {&studio_contract::locale_check, "EN", false},
      {&studio_contract::locale_check, "en-US\n", false},
      {&studio_contract::host_name_check, "api.example.com", true},
      {&studio_contract::host_name_check, "localhost", false},
      {&studio_contract::host_name_check, "API.example.com", false},
      {&studio_contract::host_name_check, "-a.example.com", false},
      {&studio_contract::host_name_check, "a-.example.com", false},
      {&studio_contract::host_name_check, "example.com.", false},
      {&studio_contract::host_name_check, long_host, true},
      {&studio_contract::host_name_check, long_host + "b", false},
      {&studio_contract::host_name_check, label63 + "a.com", false},
      {&studio_contract::scope_token_check, "repo:read", true},
      {&studio_contract::scope_token_check, "https://www.googleapis.com/auth/drive[x]~!", true},
      {&studio_contract::scope_token_check, "a b", false},
      {&studio_contract::scope_token_check, "a\"b", false},
      {&studio_contract::scope_token_check, "a\\b", false},
      {&studio_contract::scope_token_check, "", false},
      {&studio_contract::scope_token_check, std::string(256, 's'), true},
      {&studio_contract::scope_token_check, std::string(257, 's'), false},
  };
  for (const auto& row : rows) {
    json::Value list = parse(R"({"type":"array","items":{"type":"string"}})");
    // check_items changes the list schema in place, so each row parses a fresh one; a shared
    // schema would carry keywords over from the row before. Compiling the result tests what a
    // validator does with the keywords rather than how they are spelled.
    studio_contract::check_items(list, row.check);
    auto schema = json_schema::Schema::compile(list);
    ASSERT_TRUE(schema);
    json::Array value{json::Value(row.entry)};
    EXPECT_EQ(schema.value().is_valid(value), row.accepted) << row.entry;
  }
}

TEST(StudioEntryChecks, KeywordsFollowWhatTheEntrySchemaAccepts) {
  struct Row {
    std::string list;
    std::string expected;
  };
  // The same limit of 253 becomes maxLength for string items and maxItems for array items, while
  // the pattern goes to strings only. Integer items, `true`, a list of item schemas and a schema
  // that is not an object must come through unchanged.
  const std::vector<Row> rows = {
      {R"({"items":{"type":"string"}})",
       R"({"items":{"type":"string","maxLength":253,)"
       R"("pattern":"^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)+$"}})"},
      {R"({"items":{"type":["array","null"]}})", R"({"items":{"type":["array","null"],"maxItems":253}})"},
      {R"({"items":{"type":"integer"}})", R"({"items":{"type":"integer"}})"},
      {R"({"items":true})", R"({"items":true})"},
      {R"({"items":[{"type":"string"}]})", R"({"items":[{"type":"string"}]})"},
      {R"([{"type":"string"}])", R"([{"type":"string"}])"},
  };
  for (const auto& row : rows) {
    json::Value list = parse(row.list);
    studio_contract::check_items(list, &studio_contract::host_name_check);
    // Comparing serialized text also pins the order in which the keywords are added.
    EXPECT_EQ(json::to_string(list), row.expected) << row.list;
  }
}

TEST(CatalogSelection, ChosenConnectionsGiveTheirToolIdsInListingOrder) {
  // The malformed entries are deliberate: tools without an id, a tool that is a number, an id that
  // is not text, a tool list that is a string. Selection has to get past them without losing the
  // good entries around them.
  const json::Value listing = parse(R"([
    {"id":"a","tools":[{"id":"a.1"},{"id":"a.2"}]},
    {"id":"b","tools":[{"id":"b.1"},{"name":"no id"},7,{"id":42}]},
    {"id":"c","tools":"not a list"},
    {"id":"d","tools":[{"id":"d.1"}]},
    {"id":5,"tools":[{"id":"bad"}]},
    "not an entry"
  ])");
  struct Row {
    std::vector<std::string> chosen;
    std::string expected;
  };
  // Choosing "d" then "b" still lists b first. Within b, a tool without an id and the bare 7 each
  // give null, and 42 stays a number. A connection chosen twice is listed once, and "A" does not
  // match "a".
  const std::vector<Row> rows = {
      {{"d", "b"}, R"(["b.1",null,null,42,"d.1"])"},
      {{"a", "a"}, R"(["a.1","a.2"])"},
      {{"c", "x", "A"}, "[]"},
      {{}, "[]"},
  };
  for (const auto& row : rows) {
    json::Array got;
    for (auto& v : mcp::chosen_tool_ids(listing, row.chosen)) got.push_back(std::move(v));
    EXPECT_EQ(json::to_string(got), row.expected);
  }
  EXPECT_TRUE(mcp::chosen_tool_ids(parse(R"({"id":"a"})"), std::vector<std::string>{"a"}).empty());

  // Here only text ids survive: b yields "b.1" alone, where chosen_tool_ids also returned two
  // nulls and 42.
  EXPECT_EQ(studios::core_tool_ids(listing, "b"), (std::vector<std::string>{"b.1"}));
  EXPECT_EQ(studios::core_tool_ids(listing, "a"), (std::vector<std::string>{"a.1", "a.2"}));
  EXPECT_TRUE(studios::core_tool_ids(listing, "c").empty());
  // A listing that is not an array yields no ids instead of failing.
  EXPECT_TRUE(studios::core_tool_ids(parse("null"), "a").empty());
}

}  // namespace
}  // namespace kovra::runtime
