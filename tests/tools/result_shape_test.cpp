// A shaped result: its execution record, that it survives the stored JSON form, and the images an
// MCP tool returns.

#include <gtest/gtest.h>

#include "kovra/tools/result_shape.hpp"

namespace kovra::tools {
namespace {

// The execution record holds the engine's four members only: what the tool reports about its
// effect stays in the data, and an execution stored with a member of another name (as results
// recorded before kept one) still reads, without it.
TEST(ResultShape, TheExecutionHoldsItsFourMembersAndTheToolsReportStaysInTheData) {
  const auto spec = ToolSpec::make("exec", "d", json::Object{}, {}, agent_types::Effect::write, ToolFamily::Process);
  struct Case {
    std::string data;
    agent_core::Outcome outcome;
    std::string execution;
  };
  const Case cases[] = {
      {R"({"id":"p1","status":"exited","exit_code":0,"executed":true})", agent_core::Outcome::succeeded,
       R"({"dispatch":"sent","verification":"unverified"})"},
      {R"({"id":"p1","status":"running"})", agent_core::Outcome::pending,
       R"({"dispatch":"unknown","verification":"unverified"})"},
      {R"({"outcome":"maybe","path":"a.txt"})", agent_core::Outcome::uncertain,
       R"({"dispatch":"unknown","verification":"unverified","fault":{"code":"outcome_unknown","source":"exec",)"
       R"("phase":"execution"}})"},
  };
  for (const auto& c : cases) {
    auto shaped = shape_result(spec, json::parse(c.data).value());
    ASSERT_TRUE(shaped) << c.data;
    EXPECT_EQ(shaped->outcome, c.outcome) << c.data;
    ASSERT_TRUE(shaped->execution);
    EXPECT_EQ(json::to_string(shaped->execution->to_value()), c.execution) << c.data;
    const auto reported = json::parse(c.data).value();
    for (const auto& [name, value] : reported.as_object()) {
      if (name == "outcome") continue;
      EXPECT_EQ(shaped->data.at(name), value) << c.data << " " << name;
    }
    auto stored = agent_core::ToolResult::from_json(shaped->to_json());
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, *shaped) << c.data;
  }

  auto older = agent_core::ToolExecution::from_value(
      json::parse(R"({"dispatch":"sent","verification":"verified","details":{"path":"a.txt"}})").value());
  ASSERT_TRUE(older) << older.error().message;
  EXPECT_EQ(json::to_string(older->to_value()), R"({"dispatch":"sent","verification":"verified"})");
}

// A server's image leaves an MCP tool's recorded result for the attachments; other families keep
// what their data says.
TEST(ResultShape, McpImagesBecomeAttachments) {
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const std::string data = R"({"status":"completed","isError":false,"executed":true,"code":null,"data":{"content":[)"
                           R"({"type":"image","mimeType":"image/png","data":")" +
                           png + R"("},{"type":"text","text":"t"}]}})";
  auto mcp = ToolSpec::make("m", "d", json::Object{}, {}, agent_types::Effect::write, ToolFamily::Mcp);
  auto shaped = shape_result(mcp, json::parse(data).value());
  ASSERT_TRUE(shaped) << shaped.error().message;
  ASSERT_EQ(shaped->images.size(), 1u);
  EXPECT_EQ(shaped->images[0].data, png);
  EXPECT_EQ(json::to_string(shaped->data.at("data").at("content")),
            R"([{"type":"image","mimeType":"image/png","attached":1},{"type":"text","text":"t"}])");

  auto process = ToolSpec::make("exec", "d", json::Object{}, {}, agent_types::Effect::write, ToolFamily::Process);
  auto kept = shape_result(process, json::parse(data).value());
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->images.empty());
  EXPECT_NE(json::to_string(kept->data).find(png), std::string::npos);
}

}  // namespace
}  // namespace kovra::tools
