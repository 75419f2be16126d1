// What publishing into the conversation asks the person, and the refusals that come before the
// resource store is reached.

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/run_host/publish_tool.hpp"

namespace kovra::runtime::run_host {
namespace {

TEST(PublishRequest, NamesTheResourceOrNothing) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"name":"report.txt","path":"/w/report.txt"})",
       R"({"driver":"conversation","kind":"publish","title":"Gửi kết quả vào hội thoại","target_label":"report.txt",)"
       R"("arguments":{"name":"report.txt","path":"/w/report.txt"}})"},
      {R"({"observation_id":"desk-1"})",
       R"({"driver":"conversation","kind":"publish","title":"Gửi kết quả vào hội thoại","target_label":null,)"
       R"("arguments":{"observation_id":"desk-1"}})"},
  };
  for (const auto& [arguments, shown] : cases) {
    EXPECT_EQ(json::to_string(json::Value(publish_request(json::parse(arguments).value()))), shown) << arguments;
  }
}

// A read-only task never publishes; a run cancelled before the recording records nothing. Neither
// reaches the store (the tool has none here). A supervised task asks first (the gate's own tests).
TEST(PublishTool, RefusesBeforeTheStoreIsReached) {
  struct Case {
    const char* name;
    protocol::PermissionMode mode;
    bool cancelled;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"read-only", protocol::PermissionMode::read_only, false, "resource_publish_denied"},
      {"cancelled before recording", protocol::PermissionMode::scoped, true, "__cancelled"},
  };
  for (const auto& c : cases) {
    protocol::Permissions grant;
    grant.mode = c.mode;
    PublishTool tool(tools::ToolSpec{}, nullptr, grant);
    agent_core::ports::ExecuteContext context;
    if (c.cancelled) context.cancellation.cancel();
    agent_types::Invocation call;
    call.arguments = json::Object{{"name", "a.txt"}};
    async::Runtime runtime;
    auto result = runtime.block_on(tool.execute(std::move(call), std::move(context)));
    runtime.join();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace kovra::runtime::run_host
