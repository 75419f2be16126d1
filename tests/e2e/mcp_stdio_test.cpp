// The MCP methods over the stdio wire against real MCP servers: configuring a server with its
// vault lines, connecting it, listing its tools, and the refusals of bad configurations.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "e2e/mcp_runtime.hpp"

namespace kovra::e2e {
namespace {

// Both paths come from macros the build must define as string literals. The script runs under the
// Node binary, so only its presence on disk matters.
const std::string kEverything =
    std::string(KOVRA_MCP_PEERS) + "/@modelcontextprotocol/server-everything/dist/index.js";
constexpr std::string_view kServerId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Builds the valid baseline that the tests start from. The absolute `cwd` matters: a relative one
// such as "tmp" is refused before anything is stored.
json::Object stdio_config(std::string_view id, std::string_view name, json::Array args) {
  json::Object transport;
  transport["transport"] = "stdio";
  transport["command"] = KOVRA_NODE;
  transport["args"] = std::move(args);
  transport["cwd"] = "/";
  json::Object config;
  config["id"] = id;
  config["name"] = name;
  config["revision"] = "r1";
  config["transport"] = std::move(transport);
  return config;
}

// The steps share one runtime and depend on order: connecting, listing and removing all act on the
// row that the add leaves behind.
TEST(McpStdio, AddConnectAndListARealServer) {
  // Checked before `McpRuntime` is built, so a skipped run starts no process.
  if (std::string(KOVRA_NODE).empty() || !std::filesystem::exists(kEverything)) GTEST_SKIP() << "no MCP test server";
  McpRuntime runtime;
  json::Object session;
  session["identity"] = "person@example.com";
  EXPECT_EQ(json::to_string(runtime.call("account.session", session).at("result")), R"({"connected":true})");

  auto added = runtime.call(
      "mcp.add", save_params(stdio_config(kServerId, "Everything", json::Array{kEverything.c_str(), "stdio"})));
  ASSERT_TRUE(added.as_object().contains("result")) << error_text(added);
  // `call` pumps the vault while it waits, so the configure line is already recorded when the
  // reply arrives. The assert also guards the `[0]` below.
  ASSERT_EQ(runtime.vault_lines.size(), 1u);
  // This refers into `vault_lines`, which grows on later calls and may reallocate, so use it only
  // before the next `call`.
  const auto& configure = runtime.vault_lines[0].as_object();
  EXPECT_EQ(configure.at("op"), "configure");
  // `save_params` got no secrets, yet an empty object is still sent and stored. Comparing
  // serialized text also pins the member order.
  EXPECT_EQ(json::to_string(configure.at("value")), R"({"preserve":false,"secrets":{}})");

  auto connected = runtime.call("mcp.connect", json::Object{{"connection_id", kServerId}});
  ASSERT_TRUE(connected.as_object().contains("result")) << error_text(connected);
  EXPECT_EQ(runtime.vault_lines.back().at("op"), "read");

  auto listed = runtime.call("mcp.list");
  ASSERT_TRUE(listed.as_object().contains("result")) << error_text(listed);
  const auto& rows = listed.at("result").as_array();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0].as_object();
  // The reference server announces a tool-list change once told the handshake is done, before the
  // listing is asked for: the listing holds those tools, so the server is not marked changed.
  EXPECT_EQ(row.at("status"), "connected");
  EXPECT_EQ(row.at("credential_ref"), json::Value(kServerId));
  // A lower bound, so the server package can gain tools without breaking the test.
  EXPECT_GT(row.at("tool_count").to_number<int>(), 5);
  bool echo = false;
  for (const auto& tool : row.at("tools").as_array()) {
    const std::string id(tool.at("id").as_string());
    EXPECT_EQ(id.size(), 48u);
    EXPECT_TRUE(id.starts_with("mcp_"));
    echo = echo || tool.at("name") == "echo";
  }
  EXPECT_TRUE(echo);

  auto removed = runtime.call("mcp.remove", json::Object{{"connection_id", kServerId}});
  EXPECT_EQ(json::to_string(removed.at("result")), "{}");
  EXPECT_EQ(json::to_string(runtime.call("mcp.list").at("result")), "[]");
}

// The cases share one runtime, so a configuration accepted by mistake would show up in the final
// vault and list checks.
TEST(McpStdio, BadConfigurationsAreRefusedWithoutAVaultLine) {
  json::Array many_args;
  for (int i = 0; i < 129; ++i) many_args.emplace_back("a");
  // `change` breaks a valid configuration in place. `expected` is a prefix of `error_text`'s
  // "code: message", so a bare INVALID_REQUEST accepts any message.
  struct Case {
    std::string name;
    std::function<void(json::Object&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"blank name", [](json::Object& c) { c["name"] = "\u3000 "; }, "RUNTIME_ERROR: mcp_name_invalid"},
      {"relative cwd before empty command",
       [](json::Object& c) {
         // Two fields are broken at once, so the reported error shows which check comes first.
         c["transport"].as_object()["cwd"] = "tmp";
         c["transport"].as_object()["command"] = "";
       },
       "RUNTIME_ERROR: mcp_cwd_invalid"},
      {"command with a line feed", [](json::Object& c) { c["transport"].as_object()["command"] = "node\n"; },
       "RUNTIME_ERROR: mcp_command_invalid"},
      {"129 arguments", [&](json::Object& c) { c["transport"].as_object()["args"] = many_args; }, "INVALID_REQUEST"},
      {"http endpoint off loopback",
       [](json::Object& c) {
         c["transport"] = json::Object{{"transport", "streamable_http"}, {"endpoint", "http://example.com/mcp"}};
       },
       "RUNTIME_ERROR: mcp_endpoint_invalid"},
      {"endpoint with a query",
       [](json::Object& c) {
         // Nothing follows the "?", so even an empty query must be refused.
         c["transport"] = json::Object{{"transport", "streamable_http"}, {"endpoint", "https://example.com/mcp?"}};
       },
       "RUNTIME_ERROR: mcp_endpoint_invalid"},
      {"endpoint with user information",
       [](json::Object& c) {
         // The scheme is https, so the refusal can't be put down to plain http.
         c["transport"] = json::Object{{"transport", "streamable_http"}, {"endpoint", "https://u:p@example.com/"}};
       },
       "RUNTIME_ERROR: mcp_endpoint_invalid"},
      {"id that is no UUID", [](json::Object& c) { c["id"] = "abc"; }, "INVALID_REQUEST"},
  };
  McpRuntime runtime;
  for (const auto& c : cases) {
    // Rebuilt for each case so no change leaks into the next. The argument "x" is never run, since
    // nothing here connects.
    auto config = stdio_config(kServerId, "Server", json::Array{"x"});
    c.change(config);
    auto reply = runtime.call("mcp.add", save_params(std::move(config)));
    EXPECT_TRUE(error_text(reply).starts_with(c.expected)) << c.name << ": " << error_text(reply);
  }
  EXPECT_TRUE(runtime.vault_lines.empty());
  EXPECT_EQ(json::to_string(runtime.call("mcp.list").at("result")), "[]");
}

// The vault's wait (10 s) shortened to 2 s.
TEST(McpStdio, AVaultThatDoesNotAnswerTimesOutAndLeavesTheRowIncomplete) {
  McpRuntime runtime({"KOVRA_MCP_TEST_LIMITS=vault_ms=2000"});
  // Vault lines are still recorded, but `answer` returns without sending a resolve.
  runtime.vault_answers = false;
  // The 30 s wait must outlast the 2 s vault limit; otherwise `call` would give up first and the
  // text would be "no reply".
  auto added = runtime.call("mcp.add", save_params(stdio_config(kServerId, "Quiet", json::Array{"x"})), 30s);
  EXPECT_EQ(error_text(added), "RUNTIME_ERROR: mcp_vault_timeout");
  auto listed = runtime.call("mcp.list");
  // Unlike a refused configuration, a vault timeout keeps the row, so the list holds one entry
  // despite the error.
  ASSERT_EQ(listed.at("result").as_array().size(), 1u);
  EXPECT_EQ(listed.at("result").at(0).at("status"), "configuration_incomplete");
}

}  // namespace
}  // namespace kovra::e2e
