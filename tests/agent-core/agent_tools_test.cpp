// The agent tools as the model is shown them, and the agent name and kind rules.

#include <gtest/gtest.h>

#include "kovra/agent_core/agent_tools.hpp"
#include "kovra/base/json_schema.hpp"

namespace kovra::agent_core::agents {
namespace {

using agent_types::ToolDefinition;

// The notify tool has its own function and is not in definitions(), so it is answered before the
// search. An unknown id marks the test as failed but still returns an empty definition, so the
// caller goes on and its later checks fail as well.
ToolDefinition find(std::string_view id) {
  if (id == kNotifyName) return notify_definition();
  for (auto& d : definitions()) {
    if (d.id == id) return d;
  }
  ADD_FAILURE() << "no definition " << id;
  return {};
}

bool accepts(std::string_view tool, const json::Value& arguments) {
  // The schema is compiled again for each call. One that does not compile fails the test and also
  // reads as "not accepted", because the && stops before is_valid is reached on a failed result.
  auto schema = json_schema::Schema::compile(find(tool).schema);
  EXPECT_TRUE(schema) << tool;
  return schema && schema->is_valid(arguments);
}

TEST(AgentToolDefinitions, ToolFacts) {
  struct Case {
    std::string_view id;
    std::size_t description_bytes;
    agent_types::Effect effect;
    std::vector<std::string> resources;
    std::uint64_t timeout_ms;
    bool independent_read;
  };
  using agent_types::Effect;
  // The four tools that write claim the "conversation" resource and get 30000 ms. The list tool
  // only reads: it claims nothing, gets 10000 ms and is the one marked as an independent read.
  const Case cases[] = {
      {kSpawnName, 1384, Effect::write, {"conversation"}, 30000, false},
      {kListName, 239, Effect::read, {}, 10000, true},
      {kMessageName, 469, Effect::write, {"conversation"}, 30000, false},
      {kStopName, 198, Effect::write, {"conversation"}, 30000, false},
      {kNotifyName, 265, Effect::write, {"conversation"}, 30000, false},
  };
  std::vector<std::string> ids;
  for (const auto& d : definitions()) ids.push_back(d.id);
  // The whole vector is compared, so the order of the tools counts as well as their presence. The
  // notify tool must stay out of this list.
  EXPECT_EQ(ids, (std::vector<std::string>{"agent_spawn", "agent_list", "agent_message", "agent_stop"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const ToolDefinition d = find(c.id);
    EXPECT_EQ(d.version, 1u);
    // The length in bytes catches most edits to a description without repeating its text here. New
    // wording of exactly the same length would pass, so a deliberate edit needs the new size in
    // the table.
    EXPECT_EQ(d.description.size(), c.description_bytes);
    EXPECT_EQ(d.effect, c.effect);
    EXPECT_EQ(d.resources, c.resources);
    EXPECT_EQ(d.timeout_ms, c.timeout_ms);
    EXPECT_EQ(d.independent_read, c.independent_read);
    EXPECT_FALSE(d.namespace_);
    EXPECT_TRUE(d.validate());
    EXPECT_TRUE(json_schema::Schema::compile(d.schema));
  }
  EXPECT_EQ(find(kStopName).description,
            "Stop an agent you started, by its name, or every agent with \"*\". Its current work ends and messages it "
            "has not read are dropped. A stopped agent sends no report; it can be given a new message later.");
}

TEST(AgentToolDefinitions, SchemasKeepTheirOrder) {
  // The schemas are compared as serialized text, so moving a property fails the test even where
  // the same arguments would still be admitted.
  EXPECT_EQ(json::to_string(find(kSpawnName).schema),
            R"({"type":"object","properties":{)"
            R"("name":{"type":"string","pattern":"^[A-Za-z0-9][A-Za-z0-9_-]{0,47}$"},)"
            R"("task":{"type":"string","minLength":1,"maxLength":32000},)"
            R"("kind":{"type":"string","enum":["helper","conversation"]},)"
            R"("scope":{"type":"object"},)"
            R"("model":{"type":"string","minLength":1,"maxLength":128},)"
            R"("effort":{"type":"string","enum":["none","minimal","low","medium","high","xhigh","max"]},)"
            R"("report":{"type":"boolean"},)"
            R"("context":{"type":"string","enum":["fresh","fork"]},)"
            R"("agent":{"type":"string","minLength":1,"maxLength":128}},)"
            R"("required":["name","task"],"additionalProperties":false})");
  EXPECT_EQ(json::to_string(find(kListName).schema),
            R"({"type":"object","properties":{"models":{"type":"boolean"},"agents":{"type":"boolean"}},)"
            R"("additionalProperties":false})");
  EXPECT_EQ(json::to_string(find(kMessageName).schema),
            R"({"type":"object","properties":{)"
            R"("to":{"type":"string","pattern":"^[A-Za-z0-9][A-Za-z0-9_-]{0,47}$"},)"
            R"("text":{"type":"string","minLength":1,"maxLength":32000},)"
            R"("mode":{"type":"string","enum":["follow_up","steer","interrupt"]},)"
            R"("report":{"type":"boolean"}},"required":["to","text"],"additionalProperties":false})");
  // Only this pattern has the "*" alternative. The raw string holds the JSON form, where two
  // backslashes stand for one, so the expression itself contains \* and matches a literal
  // asterisk.
  EXPECT_EQ(
      json::to_string(find(kStopName).schema),
      R"({"type":"object","properties":{"to":{"type":"string","pattern":"^(\\*|[A-Za-z0-9][A-Za-z0-9_-]{0,47})$"}},)"
      R"("required":["to"],"additionalProperties":false})");
  EXPECT_EQ(json::to_string(find(kNotifyName).schema),
            R"({"type":"object","properties":{"text":{"type":"string","minLength":1,"maxLength":32000}},)"
            R"("required":["text"],"additionalProperties":false})");
}

TEST(AgentToolDefinitions, ArgumentsTheSchemasAdmit) {
  // The name pattern takes one leading character and up to 47 more, 48 in all, so 49 is the
  // shortest name that is too long.
  const std::string long_name(49, 'a');
  struct Case {
    std::string_view tool;
    json::Value arguments;
    bool valid;
  };
  // Most refused rows break a single rule: "**" matches neither alternative of the anchored
  // pattern, an empty text is under minLength, "extra" meets additionalProperties false, and the
  // empty object lacks the required text. The list tool requires nothing, so the same empty object
  // is valid there.
  const Case cases[] = {
      {kStopName, json::Object{{"to", "*"}}, true},
      {kStopName, json::Object{{"to", "scout-2"}}, true},
      {kStopName, json::Object{{"to", "**"}}, false},
      {kStopName, json::Object{{"to", "scout\n"}}, false},  // a trailing line feed is not an end
      {kMessageName, json::Object{{"to", "*"}, {"text", "x"}}, false},
      {kMessageName, json::Object{{"to", "scout"}, {"text", "x"}, {"mode", "steer"}}, true},
      {kMessageName, json::Object{{"to", "scout"}, {"text", ""}}, false},
      {kSpawnName, json::Object{{"name", "a"}, {"task", "t"}, {"effort", "max"}}, true},
      {kSpawnName, json::Object{{"name", "a"}, {"task", "t"}, {"effort", "extreme"}}, false},
      {kSpawnName, json::Object{{"name", long_name}, {"task", "t"}}, false},
      {kSpawnName, json::Object{{"name", "a"}, {"task", "t"}, {"extra", 1}}, false},
      {kListName, json::Object{}, true},
      {kNotifyName, json::Object{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepts(c.tool, c.arguments), c.valid) << c.tool << " " << json::to_string(c.arguments);
  }
}

TEST(AgentNames, ValidName) {
  struct Case {
    std::string name;
    bool valid;
  };
  // These rows follow the same rule as the name pattern in the schemas: a letter or digit first,
  // then up to 47 letters, digits, hyphens or underscores. Lengths 48 and 49 sit on either side of
  // the limit.
  const Case cases[] = {
      {"a", true},
      {"7", true},
      {std::string(48, 'x'), true},
      {std::string(49, 'x'), false},
      {"", false},
      {"-scout", false},
      {"_scout", false},
      {"my scout", false},
      {"scout.2", false},
      {"sc\xc3\xb6ut", false},  // a non-ASCII letter
      {"a-_9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_name(c.name), c.valid) << c.name;
}

TEST(AgentNames, ParseKind) {
  using agent_types::agents::AgentKind;
  const json::Value helper("helper"), conversation("conversation"), other("team"), number(1);
  // A missing kind and a kind that is not a string both fall back to helper. Only a string that
  // names no kind gives nullopt, so a caller can tell an unknown kind from one left out.
  EXPECT_EQ(parse_kind(nullptr), AgentKind::helper);
  EXPECT_EQ(parse_kind(&number), AgentKind::helper);
  EXPECT_EQ(parse_kind(&helper), AgentKind::helper);
  EXPECT_EQ(parse_kind(&conversation), AgentKind::conversation);
  EXPECT_EQ(parse_kind(&other), std::nullopt);
}

}  // namespace
}  // namespace kovra::agent_core::agents
