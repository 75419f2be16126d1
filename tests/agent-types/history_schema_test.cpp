#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kovra/embedded/kovra_agent_types.hpp>

#include "kovra/agent_types/history_schema.hpp"
#include "kovra/base/json_schema.hpp"

namespace kovra::agent_types {
namespace {

using embedded::kovra_agent_types::history_schemas_json;

json::Value J(std::string_view text) { return json::parse(text).value(); }

std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& m : object.as_object()) out.emplace_back(m.key());
  return out;
}

json_schema::Schema compiled(std::string_view name) {
  auto definition = history_schema(name);
  EXPECT_TRUE(definition.has_value()) << name;
  return json_schema::Schema::compile(definition.value_or(json::Value())).value();
}

TEST(HistorySchema, StoredTextIsItsOwnPrettyForm) {
  EXPECT_EQ(history_schemas_json.size(), 7845u);
  for (char c : history_schemas_json) ASSERT_LT(static_cast<unsigned char>(c), 0x80u);
  auto parsed = json::parse(history_schemas_json);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(json::to_pretty_string(*parsed), history_schemas_json);
}

TEST(HistorySchema, MembersKeepTheDocumentOrder) {
  auto search = history_schema("ConversationSearchInput").value();
  EXPECT_EQ(keys(search), (std::vector<std::string>{"type", "additionalProperties", "properties", "oneOf"}));
  EXPECT_EQ(keys(search.at("properties")),
            (std::vector<std::string>{"query", "after_sequence", "limit", "queries", "mode", "before_sequence",
                                      "cursor"}));
  EXPECT_EQ(keys(search.at("properties").at("queries")),
            (std::vector<std::string>{"type", "minItems", "maxItems", "uniqueItems", "items", "description"}));

  auto read = history_schema("ConversationReadInput").value();
  EXPECT_EQ(keys(read), (std::vector<std::string>{"type", "additionalProperties", "required", "properties", "oneOf",
                                                  "dependentRequired", "allOf"}));
  auto properties = keys(read.at("properties"));
  ASSERT_EQ(properties.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(properties.begin(), properties.begin() + 3),
            (std::vector<std::string>{"after_sequence", "output_ref", "action_ref"}));
  EXPECT_EQ(std::vector<std::string>(properties.end() - 2, properties.end()),
            (std::vector<std::string>{"source_hash", "page_hash"}));
  EXPECT_EQ(keys(read.at("properties").at("output_ref")),
            (std::vector<std::string>{"type", "maxLength", "description", "minLength"}));
  EXPECT_EQ(keys(read.at("properties").at("json_pointer")),
            (std::vector<std::string>{"type", "maxLength", "pattern", "description"}));
  EXPECT_EQ(json::to_string(read.at("oneOf")),
            R"([{"required":["sequence"]},{"required":["output_ref"]},{"required":["requests_before"]},)"
            R"({"required":["after_sequence"]},{"required":["action_ref"]}])");
}

TEST(HistorySchema, OnlyExactNamesAreFound) {
  for (const char* name : {"conversationsearchinput", "$defs", "", "ConversationSearch", "ConversationReadInput ",
                           "ConversationSearchInputX"}) {
    EXPECT_FALSE(history_schema(name).has_value()) << name;
  }
}

TEST(HistorySchema, CopiesBelongToTheCaller) {
  auto first = history_schema("ConversationReadInput").value();
  first.as_object()["properties"].as_object().erase("after_sequence");
  auto second = history_schema("ConversationReadInput").value();
  EXPECT_TRUE(second.at("properties").as_object().contains("after_sequence"));
}

TEST(HistorySchema, AbortsWithTheReadersErrorOnABrokenDocument) {
  EXPECT_DEATH(detail::parse_history_document("{\"$defs\":"), "^History contract: incomplete JSON at line 1 column 10");
}

struct Case {
  std::string input;
  bool valid;
};

void expect_cases(std::string_view definition, const std::vector<Case>& cases) {
  auto schema = compiled(definition);
  for (const auto& c : cases) {
    EXPECT_EQ(schema.is_valid(J(c.input)), c.valid) << definition << " " << c.input;
  }
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(HistorySchema, SearchInputs) {
  expect_cases("ConversationSearchInput",
               {
                   {R"({"query":"a"})", true},
                   {R"({})", false},
                   {R"({"query":"a","queries":["b"]})", false},
                   {R"({"queries":["a","b","c","d"]})", true},
                   {R"({"queries":["a","b","c","d","e"]})", false},
                   {R"({"queries":[]})", false},
                   {R"({"queries":["a","a"]})", false},
                   {R"({"queries":["a","A"]})", true},
                   {R"({"queries":[""]})", false},
                   {"{\"query\":\"" + repeat("\u00e9", 512) + "\"}", true},
                   {"{\"query\":\"" + repeat("\u00e9", 513) + "\"}", false},
                   {R"({"query":""})", false},
                   {R"({"query":"a","mode":"phrase"})", true},
                   {R"({"query":"a","mode":"fuzzy"})", false},
                   {R"({"query":"a","limit":50})", true},
                   {R"({"query":"a","limit":0})", false},
                   {R"({"query":"a","limit":51})", false},
                   {R"({"query":"a","after_sequence":0})", true},
                   {R"({"query":"a","before_sequence":0})", false},
                   {R"({"query":"a","before_sequence":1})", true},
                   {R"({"query":"a","cursor":""})", false},
                   {R"({"query":"a","cursor":"c1"})", true},
                   {R"({"query":"a","sequence":1})", false},
                   {R"({"query":7})", false},
               });
}

TEST(HistorySchema, ReadInputs) {
  const std::string hash(64, 'a');
  const std::string upper(64, 'A');
  expect_cases(
      "ConversationReadInput",
      {
          {R"({})", false},
          {R"({"sequence":1})", true},
          {R"({"sequence":0})", false},
          {R"({"sequence":1,"output_ref":"r"})", false},
          {R"({"sequence":1,"cursor":"c"})", false},
          {R"({"sequence":1,"neighbors":2,"entry_pointer":"/text","entry_offset":4,"limit":8000})", true},
          {R"({"sequence":1,"neighbors":3})", false},
          {R"({"sequence":1,"limit":8001})", false},
          {R"({"sequence":1,"offset":0})", false},
          {R"({"output_ref":"r","offset":10,"json_pointer":""})", true},
          {R"({"output_ref":"r","json_pointer":"text"})", false},
          {R"({"output_ref":""})", false},
          {"{\"output_ref\":\"" + std::string(128, 'r') + "\"}", true},
          {"{\"output_ref\":\"" + std::string(129, 'r') + "\"}", false},
          {R"({"output_ref":"r","include_images":true})", false},
          {R"({"output_ref":"r","include_images":false})", true},
          {R"({"sequence":1,"include_images":true})", true},
          {R"({"sequence":1,"image_index":0,"include_images":false})", false},
          {R"({"sequence":1,"image_index":0})", false},
          {R"({"sequence":1,"image_index":0,"include_images":true})", true},
          {R"({"requests_before":5,"limit":10})", true},
          {R"({"requests_before":5,"include_images":false})", false},
          {R"({"requests_before":5,"offset":0})", false},
          {R"({"after_sequence":0,"include_images":false})", true},
          {R"({"action_ref":"a","include_images":true})", false},
          {"{\"action_ref\":\"a\",\"source_hash\":\"" + hash + "\"}", false},
          {"{\"output_ref\":\"r\",\"source_hash\":\"" + hash + "\"}", true},
          {"{\"sequence\":1,\"source_hash\":\"" + upper + "\"}", false},
          {"{\"sequence\":1,\"source_hash\":\"" + hash + "\\n\"}", false},
          {"{\"sequence\":1,\"page_hash\":\"" + hash + "\"}", false},
          {"{\"sequence\":1,\"entry_offset\":0,\"page_hash\":\"" + hash + "\"}", true},
      });
}

TEST(HistorySchema, ErrorsPointIntoTheDefinition) {
  auto schema = compiled("ConversationReadInput");
  auto errors = schema.validate(J(R"({"sequence":1,"neighbors":3})"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].instance_location, "/neighbors");
  EXPECT_EQ(errors[0].keyword_location, "/properties/neighbors/maximum");
  EXPECT_EQ(json::to_string(*errors[0].keyword_value), "2");

  errors = schema.validate(J(R"({"sequence":1,"page_hash":"x"})"));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].keyword_location, "/properties/page_hash/pattern");
  EXPECT_EQ(errors[1].kind, json_schema::ErrorKind::dependent_required);
  EXPECT_EQ(errors[1].property, "entry_offset");
}

}  // namespace
}  // namespace kovra::agent_types
