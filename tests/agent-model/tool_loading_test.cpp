/*
 * Checks how a tool found by a search in mid-conversation is made known to the model. The first
 * test derives a loading mode from the model scope and the direct tools. The second composes the
 * same four-message conversation for three scopes and compares the messages and tool lists, so the
 * scope alone accounts for the differences.
 */
#include <gtest/gtest.h>

#include "kovra/agent_model/compose.hpp"
#include "kovra/agent_model/tool_loading.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_model::tool_loading {
namespace {

using agent_types::ToolDefinition;
using agent_types::context::Message;
using agent_types::context::Part;

ToolDefinition tool(std::string id) {
  ToolDefinition t;
  t.id = std::move(id);
  t.description = "d";
  t.schema = *json::parse(R"({"type":"object"})");
  return t;
}

TEST(ToolLoading, ModeFollowsTheModel) {
  const std::vector<ToolDefinition> with_search = {tool("tool_search")};
  struct Case {
    const char* scope;
    bool search;
    Mode mode;
  };
  // A dated suffix still matches its model, but a longer name with the same beginning does not:
  // gpt-6-sol-2026-01-01 gets client_tool_search, gpt-6-solar gets none. A provider without a
  // model gives none, and so does a matching model when tool_search is not among the tools.
  const std::vector<Case> cases = {
      {"openai:gpt-6-sol", true, Mode::client_tool_search},
      {"openai:gpt-6-sol-2026-01-01", true, Mode::client_tool_search},
      {"openai:gpt-6-solar", true, Mode::none},
      {"anthropic:claude-opus-5", true, Mode::tool_additions},
      {"anthropic:claude-opus-5", false, Mode::none},
      {"anthropic", true, Mode::none},
      {"gemini:gemini-3-pro-preview", true, Mode::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mode(c.scope, c.search ? with_search : std::vector<ToolDefinition>{}), c.mode) << c.scope;
  }
}

// A conversation in which a tool search loaded "fetch" and an unknown tool.
std::vector<Message> searched() {
  // The call id s1 ties this call to the result below; the id of the synthetic search call is
  // later derived from it.
  Message call;
  call.role = "assistant";
  call.parts.push_back(Part{Part::Call{"s1", "tool_search", json::Object{}, std::nullopt}});
  Message result =
      Message::result("s1", *json::parse(R"({"loaded":[{"name":"fetch"},{"name":"nope"},{"name":"fetch"}]})"));
  Message answer = Message::from_text("assistant", "loaded");
  return {Message::from_text("user", "go"), call, result, answer};
}

TEST(ToolLoading, LoadedToolsAreAnnouncedOnceBeforeTheNextAnswer) {
  const std::vector<ToolDefinition> direct = {tool("tool_search")};
  const std::vector<ToolDefinition> deferred = {tool("fetch")};
  auto additions = compose::request_scoped("", searched(), direct, deferred, "anthropic:claude-opus-5");
  ASSERT_TRUE(additions) << additions.error().message;
  // Four messages become five: the system message lands at index 3, after the search result and
  // before the answer. It has one part because the repeated fetch is announced once and nope,
  // which is not a deferred tool, is dropped.
  ASSERT_EQ(additions->messages.size(), 5u);
  EXPECT_EQ(additions->messages[3].role, chat::Role::system);
  ASSERT_EQ(additions->messages[3].parts.size(), 1u);
  EXPECT_EQ(
      json::to_string(std::get<chat::Custom>(additions->messages[3].parts[0]).data),
      R"({"type":"tool_addition","tool":{"type":"tool_definition","definition":{"name":"fetch","description":"d",)"
      R"("input_schema":{"type":"object"},"strict":false}}})");
  ASSERT_EQ(additions->tools.size(), 2u);
  EXPECT_EQ(additions->tools[1].name, "kovra_deferred_placeholder");

  auto search = compose::request_scoped("", searched(), direct, deferred, "openai:gpt-6-sol");
  ASSERT_TRUE(search);
  ASSERT_EQ(search->messages[3].parts.size(), 2u);
  const std::string call = json::to_string(std::get<chat::Custom>(search->messages[3].parts[0]).data);
  // The fixed prefix is 54 characters long and the hash part adds 8, hence 62. Hashing s1 makes
  // the id repeatable between compositions.
  EXPECT_EQ(call.substr(0, 62),
            std::string(R"({"type":"tool_search_call","call_id":"kovra_tool_load_)" + sha256_hex("s1").substr(0, 8)));
  EXPECT_NE(call.find(R"("arguments":{"query":"fetch","limit":1})"), std::string::npos);
  EXPECT_EQ(search->tools.size(), 1u);  // no placeholder, no up-front declaration

  auto plain = compose::request_scoped("", searched(), direct, deferred, "openai:gpt-5.1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->messages.size(), 4u);
  EXPECT_EQ(plain->tools.size(), 2u);  // declared up front
}

}  // namespace
}  // namespace kovra::agent_model::tool_loading
