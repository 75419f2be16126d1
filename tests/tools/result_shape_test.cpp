// The execution record of a shaped result: the data members it copies, and that they survive the
// stored JSON form.

#include <gtest/gtest.h>

#include "kovra/tools/result_shape.hpp"

namespace kovra::tools {
namespace {

TEST(ResultShape, ExecutionDetailsCopyTheNamedMembersInTheirOrder) {
  struct Case {
    std::string data;
    std::string details;
  };
  const Case cases[] = {
      {R"({"id":"p1","exit_code":0,"status":"exited","stdout":"x"})", R"({"exit_code":0,"status":"exited","id":"p1"})"},
      {R"({"observation_id":"o","after_hash":"b","before_hash":"a","path":"f","verified":false,"hash":"h"})",
       R"({"path":"f","hash":"h","before_hash":"a","after_hash":"b","verified":false,"observation_id":"o"})"},
      {R"({"entries":[]})", "{}"},
      {R"("text")", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_string(json::Value(execution_details(json::parse(c.data).value()))), c.details) << c.data;
  }
}

TEST(ResultShape, ShapedResultsKeepTheirDetailsThroughTheStoredForm) {
  const auto spec = ToolSpec::make("exec", "d", json::Object{}, {}, agent_types::Effect::write, ToolFamily::Process);
  struct Case {
    std::string data;
    agent_core::Outcome outcome;
    std::string execution;
  };
  const Case cases[] = {
      {R"({"id":"p1","status":"exited","exit_code":0,"executed":true})", agent_core::Outcome::succeeded,
       R"({"dispatch":"sent","verification":"unverified","details":{"exit_code":0,"status":"exited","id":"p1"}})"},
      {R"({"id":"p1","status":"running"})", agent_core::Outcome::pending,
       R"({"dispatch":"unknown","verification":"unverified","details":{"status":"running","id":"p1"}})"},
      {R"({"outcome":"maybe"})", agent_core::Outcome::uncertain,
       R"({"dispatch":"unknown","verification":"unverified","fault":{"code":"outcome_unknown","source":"exec","phase":"execution"},"details":{}})"},
  };
  for (const auto& c : cases) {
    auto shaped = shape_result(spec, json::parse(c.data).value());
    ASSERT_TRUE(shaped) << c.data;
    EXPECT_EQ(shaped->outcome, c.outcome) << c.data;
    ASSERT_TRUE(shaped->execution);
    EXPECT_EQ(json::to_string(shaped->execution->to_value()), c.execution) << c.data;
    auto stored = agent_core::ToolResult::from_json(shaped->to_json());
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, *shaped) << c.data;
  }
}

// A server's image leaves an MCP tool's recorded result for the attachments; other families keep
// what their data says.
TEST(ResultShape, McpImagesBecomeAttachments) {
  const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const std::string data = R"({"status":"completed","isError":false,"executed":true,"code":null,"data":{"content":[)"
                           R"({"type":"image","mimeType":"image/png","data":")" + png + R"("},{"type":"text","text":"t"}]}})";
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
