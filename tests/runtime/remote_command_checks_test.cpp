// The judgments a relayed command's task makes on its own: which refusals of the agent services
// become remote codes, and which action hash an approval answer must carry.

#include <gtest/gtest.h>

#include "kovra/base/sha256.hpp"
#include "kovra/runtime/remote_host/command_execution.hpp"
#include "kovra/runtime/rpc/envelope.hpp"

namespace kovra::runtime::remote_host {
namespace {

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

TEST(RemoteCommandChecks, OnlyTheAgentServicesRefusalsBecomeRemoteCodes) {
  struct Case {
    Error error;
    std::string code;  // of the error remote_agent_error makes
  };
  const Case cases[] = {
      {rpc::service_error("conversation_busy"), "remote_conversation_busy"},
      {rpc::service_error("agent_not_found"), "remote_agent_not_found"},
      {rpc::service_error("agent_parent_gone"), "remote_agent_parent_gone"},
      {rpc::service_error("fork_source_unknown"), "remote_fork_source_unknown"},
      // The same text without the service's params is no refusal of the agent service.
      {Error::coded("conversation_busy"), "conversation_busy"},
      {rpc::service_error("conversation_not_found"), "conversation_not_found"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_agent_error(c.error).code, c.code) << c.error.code;
}

TEST(RemoteCommandChecks, TheExpectedActionHashFollowsThePayloadsScheme) {
  const json::Value approval =
      parse(R"({"id":"a","run_id":"r","action_hash":"h1","action_hash_scheme":"jcs-sha256-v1",)"
            R"("action":{"b":1,"a":[2]}})");
  const std::string legacy = sha256_hex(R"({"b":1,"a":[2]})");
  struct Case {
    std::string_view name;
    json::Value approval;
    std::string_view payload;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"the approval's scheme", approval, R"({"action_hash_scheme":"jcs-sha256-v1"})", "h1"},
      {"another scheme", approval, R"({"action_hash_scheme":"sha256-v0"})", std::nullopt},
      {"a null scheme", approval, R"({"action_hash_scheme":null})", std::nullopt},
      {"no scheme: the action's text as received", approval, R"({"action_hash":"x"})", legacy},
      {"no pending approval", json::Value(nullptr), R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expected_action_hash(c.approval, parse(c.payload)), c.expected) << c.name;
  }
  EXPECT_TRUE(action_hash_matches("h1", parse(R"({"action_hash":"h1"})")));
  EXPECT_FALSE(action_hash_matches("h1", parse(R"({"action_hash":"H1"})")));
  EXPECT_FALSE(action_hash_matches(std::nullopt, parse(R"({"action_hash":null})")));
}

}  // namespace
}  // namespace kovra::runtime::remote_host
