// The question a call of one of the person's MCP tools puts to them.

#include <gtest/gtest.h>

#include "kovra/runtime/run_host/approval_text.hpp"
#include "kovra/runtime/run_host/mcp_approval.hpp"

namespace kovra::runtime::run_host {
namespace {

tools_mcp::CatalogTool echo_tool() {
  tools_mcp::CatalogTool tool;
  tool.id = "mcp_" + std::string(44, 'a');
  tool.name = "echo";
  tool.connection_name = "Everything";
  tool.origin = "stdio:npx server-everything";
  tool.fingerprint = "rev-7";
  tool.identity = "ada@example.test";
  tool.input_schema = json::parse(R"({"type":"object","properties":{
      "k0":{"type":"string","title":"First","description":"The first field"}}})").value();
  return tool;
}

// Fifty arguments: the card lists forty described fields in the arguments' order, and the
// arguments themselves stay whole.
TEST(McpRequest, ListsAtMostFortyFieldsAndEveryArgument) {
  json::Object arguments;
  for (int i = 0; i < 50; ++i) arguments["k" + std::to_string(i)] = i;
  const auto request = mcp_request(echo_tool(), agent_types::Effect::write, json::Value(arguments), 9);
  const auto& fields = request.at("fields").as_array();
  ASSERT_EQ(fields.size(), 40U);
  EXPECT_EQ(json::to_string(fields[0]),
            R"({"key":"k0","title":"First","description":"The first field","type":"string"})");
  EXPECT_EQ(fields[39].at("key"), "k39");
  EXPECT_TRUE(fields[1].at("type").is_null());
  EXPECT_EQ(request.at("arguments").as_object().size(), 50U);
  EXPECT_EQ(request.at("effect"), "write");
  EXPECT_EQ(request.at("driver"), "mcp");
  EXPECT_EQ(request.at("kind"), "call");
  EXPECT_EQ(request.at("target"), "echo");
  EXPECT_EQ(request.at("target_label"), "echo");
  EXPECT_EQ(request.at("observation_id"), json::Value(echo_tool().id));
  EXPECT_EQ(request.at("grant_revision"), 9);
}

TEST(ApprovalText, ReadableTextOfEachKindOfValue) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"null", "null"},
      {"true", "true"},
      {"12.5", "12.5"},
      {R"("xin chào")", R"("xin chào")"},
      {R"({"a":[1]})", "{\n  \"a\": [\n    1\n  ]\n}"},
      {"[]", "[]"},
  };
  for (const auto& [given, shown] : cases) {
    EXPECT_EQ(readable_text(json::parse(given).value()), shown) << given;
  }
}

}  // namespace
}  // namespace kovra::runtime::run_host
