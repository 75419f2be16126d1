#include <gtest/gtest.h>

#include <string>

#include "kovra/agent_types/tool_loading.hpp"
#include "kovra/agent_types/tools.hpp"

namespace kovra::agent_types {
namespace {

ToolDefinition valid() {
  ToolDefinition d;
  d.id = "read_file";
  d.version = 1;
  d.description = "Reads a file.";
  d.schema = json::parse(R"({"type":"object"})").value();
  d.effect = Effect::read;
  d.resources = {"files"};
  d.timeout_ms = 30000;
  return d;
}

std::string text_of(const ToolDefinition& d) {
  std::string out;
  json::StringSink sink(out);
  d.to_json(sink);
  return out;
}

TEST(ToolDefinition, ValidateReportsTheFirstFailingTest) {
  constexpr const char* kIdentity = "Invalid tool identity";
  constexpr const char* kDeadline = "Invalid tool deadline";
  constexpr const char* kIndependent = "Only trusted reads may run independently";
  struct Case {
    const char* name;
    void (*edit)(ToolDefinition&);
    const char* message;
  };
  const Case cases[] = {
      {"valid", [](ToolDefinition&) {}, nullptr},
      {"128-byte id, deadline one hour",
       [](ToolDefinition& d) { d.id = std::string(128, 't'); d.timeout_ms = 3600000; }, nullptr},
      {"129-byte id", [](ToolDefinition& d) { d.id = std::string(129, 't'); }, kIdentity},
      {"empty id", [](ToolDefinition& d) { d.id.clear(); }, kIdentity},
      {"id characters are not examined", [](ToolDefinition& d) { d.id = "any thing/ü"; }, nullptr},
      {"version 0", [](ToolDefinition& d) { d.version = 0; }, kIdentity},
      {"identity before deadline", [](ToolDefinition& d) { d.id.clear(); d.timeout_ms = 0; }, kIdentity},
      {"deadline 0", [](ToolDefinition& d) { d.timeout_ms = 0; }, kDeadline},
      {"deadline over an hour", [](ToolDefinition& d) { d.timeout_ms = 3600001; }, kDeadline},
      {"deadline before independence",
       [](ToolDefinition& d) { d.timeout_ms = 0; d.independent_read = true; d.effect = Effect::write; }, kDeadline},
      {"independent read", [](ToolDefinition& d) { d.independent_read = true; }, nullptr},
      {"independent write", [](ToolDefinition& d) { d.independent_read = true; d.effect = Effect::write; },
       kIndependent},
      {"independent unknown", [](ToolDefinition& d) { d.independent_read = true; d.effect = Effect::unknown; },
       kIndependent},
      {"dependent write", [](ToolDefinition& d) { d.effect = Effect::write; }, nullptr},
      {"schema, resources and namespace are not examined",
       [](ToolDefinition& d) { d.schema = nullptr; d.resources = {""}; d.namespace_ = ToolNamespace{}; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolDefinition d = valid();
    c.edit(d);
    auto r = d.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(ToolDefinition, JsonForm) {
  auto read = ToolDefinition::from_json(
      R"({"timeout_ms":5,"resources":[],"effect":"unknown","schema":null,"description":"d","version":2,"id":"t"})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->independent_read);
  EXPECT_FALSE(read->namespace_);
  EXPECT_EQ(text_of(*read),
            R"({"id":"t","version":2,"description":"d","schema":null,"effect":"unknown","resources":[],)"
            R"("timeout_ms":5,"independent_read":false})");

  ToolDefinition grouped = valid();
  grouped.namespace_ = ToolNamespace{"mcp:srv", "srv", "", std::nullopt, Exposure::direct};
  const std::string grouped_text = text_of(grouped);
  EXPECT_EQ(grouped_text,
            R"({"id":"read_file","version":1,"description":"Reads a file.","schema":{"type":"object"},"effect":"read",)"
            R"("resources":["files"],"timeout_ms":30000,"independent_read":false,)"
            R"("namespace":{"id":"mcp:srv","name":"srv","description":"","exposure":"direct"}})");
  EXPECT_EQ(json::to_string(grouped.to_value()), grouped_text);
  auto back = ToolDefinition::from_json(grouped_text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, grouped);

  auto short_namespace = ToolDefinition::from_json(
      R"({"id":"t","version":1,"description":"","schema":{},"effect":"read","resources":[],"timeout_ms":1,)"
      R"("namespace":{"name":"n","id":"i","tool_name":null}})");
  ASSERT_TRUE(short_namespace);
  EXPECT_EQ(json::to_string(short_namespace->to_value().at("namespace")), R"({"id":"i","name":"n","description":""})");
  short_namespace->namespace_->tool_name = "search";
  EXPECT_EQ(json::to_string(short_namespace->to_value().at("namespace")),
            R"({"id":"i","name":"n","description":"","tool_name":"search"})");

  auto array = ToolDefinition::from_json(R"(["t",1,"",{},"write",["process"],10])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->effect, Effect::write);
  auto array_namespace = ToolDefinition::from_json(R"(["t",1,"",{},"read",[],10,true,["i","n"]])");
  ASSERT_TRUE(array_namespace) << array_namespace.error().message;
  EXPECT_EQ(array_namespace->namespace_->exposure, Exposure::deferred);
}

TEST(ToolDefinition, ReaderRefusals) {
  const std::string base = R"("id":"t","version":1,"description":"","schema":{},"effect":"read","timeout_ms":1)";
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"{" + base + R"(,"resources":[],"extra":1})",
       "unknown field `extra`, expected one of `id`, `version`, `description`, `schema`, `effect`, `resources`, "
       "`timeout_ms`, `independent_read`, `namespace` at $"},
      {"{" + base + "}", "missing field `resources` at $"},
      {R"({"id":"t","version":1,"description":"","effect":"read","resources":[],"timeout_ms":1})",
       "missing field `schema` at $"},
      {"{" + base + R"(,"resources":[],"independent_read":null})",
       "invalid type: null, expected a boolean at $.independent_read"},
      {"{" + base + R"(,"resources":[],"effect":"read"})", "duplicate field `effect` at $"},
      {R"({"id":"t","version":1,"description":"","schema":{},"effect":"Read","resources":[],"timeout_ms":1})",
       "unknown variant `Read`, expected one of `read`, `write`, `unknown` at $.effect"},
      {R"({"id":"t","version":4294967296,"description":"","schema":{},"effect":"read","resources":[],"timeout_ms":1})",
       "invalid value: integer `4294967296`, expected u32 at $.version"},
      {R"({"id":"t","version":1,"description":"","schema":{},"effect":"read","resources":[],"timeout_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64 at $.timeout_ms"},
      {"{" + base + R"(,"resources":[],"namespace":{"id":"i","name":"n","exposure":"Direct"}})",
       "unknown variant `Direct`, expected one of `deferred`, `direct` at $.namespace.exposure"},
      {"{" + base + R"(,"resources":[],"namespace":{"id":"i","name":"n","hidden":true}})",
       "unknown field `hidden`, expected one of `id`, `name`, `description`, `tool_name`, `exposure` at $.namespace"},
      {"{" + base + R"(,"resources":[],"namespace":{"id":"i"}})", "missing field `name` at $.namespace"},
      {"{" + base + R"(,"resources":[],"namespace":["i"]})",
       "invalid length 1, expected struct ToolNamespace with 5 elements at $.namespace"},
      {R"(["t",1,"",{},"read",[]])", "invalid length 6, expected struct ToolDefinition with 9 elements at $"},
      {R"(["t",1,"",{},"read",[],1,false,null,0])",
       "invalid length 10, expected fewer elements in array at $"},
      {"null", "invalid type: null, expected struct ToolDefinition at $"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ToolDefinition::from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(Invocation, ValueHasNineMembersInOrder) {
  Invocation call;
  call.id = "inv";
  call.session_id = "s";
  call.run_id = "r";
  call.response_id = "resp";
  call.call_id = "c";
  call.tool = valid();
  call.arguments = json::parse(R"({"path":"a","n":18446744073709551615})").value();
  call.grant_revision = 4;
  call.fingerprint = "f";
  EXPECT_EQ(json::to_string(call.to_value()),
            R"({"id":"inv","session_id":"s","run_id":"r","response_id":"resp","call_id":"c","tool":)"
            R"({"id":"read_file","version":1,"description":"Reads a file.","schema":{"type":"object"},"effect":"read",)"
            R"("resources":["files"],"timeout_ms":30000,"independent_read":false},)"
            R"("arguments":{"path":"a","n":18446744073709551615},"grant_revision":4,"fingerprint":"f"})");
  Invocation empty;
  EXPECT_EQ(empty.to_value().as_object().size(), 9u);
}

TEST(ToolLoading, LoadedNames) {
  struct Case {
    const char* value;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {R"({"data":{"loaded":[{"name":"a"},{"title":"b"},{"name":"c"}]}})", {"a", "c"}},
      {R"({"loaded":[{"name":"x"},"y",7,null,{"name":5},{"name":" x "},{"name":"x"}]})", {"x", " x ", "x"}},
      {R"({"data":{"loaded":"none"},"loaded":[{"name":"top"}]})", {"top"}},
      {R"({"data":[],"loaded":[{"name":"top"}]})", {"top"}},
      {R"({"data":{"loaded":[]},"loaded":[{"name":"top"}]})", {}},
      {R"("loaded")", {}},
      {R"({"data":{}})", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(tool_loading::loaded(json::parse(c.value).value()), c.names);
  }
}

}  // namespace
}  // namespace kovra::agent_types
