// The question a call of one of the person's MCP tools puts to them.

#include <gtest/gtest.h>

#include "kovra/runtime/run_host/approval_text.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/runtime/run_host/mcp_approval.hpp"

namespace kovra::runtime::run_host {
namespace {

// Builds approval cards and policy decisions for MCP tool calls in memory and compares them with
// fixed values. A sample tool goes through `mcp_request`, whose JSON result is read member by
// member, while `mcp_call_decision` is run over a table of grants and tool specs. `readable_text`
// is checked on its own with small JSON values. The tests share nothing but the sample tool, which
// is built anew on each call, so one test can change its copy freely.
tools_mcp::CatalogTool echo_tool() {
  tools_mcp::CatalogTool tool;
  tool.id = "mcp_" + std::string(44, 'a');
  tool.name = "echo";
  tool.connection_name = "Everything";
  tool.origin = "stdio:npx server-everything";
  tool.fingerprint = "rev-7";
  tool.identity = "ada@example.test";
  // Only `k0` is described here, so any other argument a test passes stands for one the schema
  // does not know.
  tool.input_schema = json::parse(R"({"type":"object","properties":{
      "k0":{"type":"string","title":"First","description":"The first field"}}})").value();
  return tool;
}

// Fifty arguments: the card lists forty described fields in the arguments' order, and the
// arguments themselves stay whole.
TEST(McpRequest, ListsAtMostFortyFieldsAndEveryArgument) {
  json::Object arguments;
  for (int i = 0; i < 50; ++i) arguments["k" + std::to_string(i)] = i;
  // The last argument, 9, is the grant revision that comes back as `grant_revision`.
  const auto request = mcp_request(echo_tool(), agent_types::Effect::write, json::Value(arguments), 9);
  const auto& fields = request.at("fields").as_array();
  ASSERT_EQ(fields.size(), 40U);
  EXPECT_EQ(json::to_string(fields[0]),
            R"({"key":"k0","title":"First","description":"The first field","type":"string"})");
  // Shows that insertion order is kept: sorted as text, `k10` would come before `k2` and index 39
  // would hold `k44` instead of `k39`.
  EXPECT_EQ(fields[39].at("key"), "k39");
  // `k1` is missing from the schema, yet it keeps its place in the list with a null type.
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

// A described field shows the schema's title and description trimmed and cut (by characters, not
// bytes), and a type only when the schema names one as a text.
TEST(McpRequest, DescribedFieldsAreTrimmedAndCut) {
  auto tool = echo_tool();
  // Trimming has to come before cutting: the 104 characters lose their four spaces and are then
  // cut from 100 to 80. Cut first, the two leading spaces would count and only 78 letters would
  // remain.
  const std::string long_title = "  " + std::string(100, 'T') + "  ";
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "é";
  json::Object properties;
  properties["a"] = json::Object{{"title", long_title}, {"description", accented}, {"type", "number"}};
  // Each member of `b` is unusable in its own way: a title of blanks, a description that is a
  // number, a type given as a list. All three become null, and the field itself is still listed.
  properties["b"] = json::Object{{"title", "   "}, {"description", 7}, {"type", json::Array{"string"}}};
  tool.input_schema = json::Object{{"type", "object"}, {"properties", std::move(properties)}};
  const auto request = mcp_request(tool, agent_types::Effect::read, json::Object{{"a", 1}, {"b", 2}}, 1);
  const auto& fields = request.at("fields").as_array();
  ASSERT_EQ(fields.size(), 2U);
  EXPECT_EQ(fields[0].at("title"), json::Value(std::string(80, 'T')));
  // Each é takes two bytes in UTF-8, so 160 characters are 320 bytes. A cut by bytes would give a
  // size of 160.
  EXPECT_EQ(fields[0].at("description").as_string().size(), 160U * 2);
  EXPECT_EQ(fields[0].at("type"), "number");
  EXPECT_EQ(json::to_string(fields[1]), R"({"key":"b","title":null,"description":null,"type":null})");
}

// The policy of one application tool call: by the grant's list, the tool's owner and effect, and
// the task's mode.
TEST(McpCallPolicy, FollowsTheListTheEffectAndTheMode) {
  using K = agent_core::ports::PolicyDecision::Kind;
  struct Case {
    const char* name;
    std::string mode;
    agent_types::Effect effect;
    bool listed;
    bool user_only;
    K expected;
  };
  const auto read = agent_types::Effect::read;
  const auto write = agent_types::Effect::write;
  const auto unknown = agent_types::Effect::unknown;
  // The last two rows use full access and a read effect, the most permissive pair, so their denial
  // can come only from the missing list entry or from the user mark. The rows above them are all
  // listed and unmarked, which leaves mode and effect to decide.
  const std::vector<Case> cases = {
      {"read under read-only", "read_only", read, true, false, K::allowed},
      {"write under read-only", "read_only", write, true, false, K::denied},
      {"unknown under read-only", "read_only", unknown, true, false, K::denied},
      {"write supervised asks", "supervised", write, true, false, K::approval_required},
      {"unknown supervised asks", "supervised", unknown, true, false, K::approval_required},
      {"write scoped", "scoped", write, true, false, K::allowed},
      {"unknown scoped asks", "scoped", unknown, true, false, K::approval_required},
      {"unknown full access", "full_access", unknown, true, false, K::allowed},
      {"not listed", "full_access", read, false, false, K::denied},
      {"the person's own Studio tool", "full_access", read, true, true, K::denied},
  };
  for (const auto& c : cases) {
    tools::ToolSpec spec;
    spec.family = tools::ToolFamily::Mcp;
    // Has to be the same text as the entry put into `mcp_tools` below, since the grant lists tools
    // by name.
    spec.name = "mcp_tool";
    spec.effect = c.effect;
    tools::SelectedMcpTool mcp;
    mcp.server_id = "studio-notes";
    // The mark is the tool's `_meta`; the same member among the annotations means nothing.
    if (c.user_only) mcp.meta = json::Object{{"kovra.studio/caller", "user"}};
    // Set in every case, so the rows that expect allowed or approval_required would fail if this
    // member were read as the mark.
    mcp.annotations = json::Object{{"kovra.studio/caller", "user"}};
    spec.mcp = std::move(mcp);
    protocol::Permissions grant;
    // Reads the mode from its wire spelling, so the table also relies on these four names being
    // accepted.
    grant.mode = json::read_value<protocol::PermissionMode>(json::Value(c.mode)).value();
    if (c.listed) grant.mcp_tools = {"mcp_tool"};
    const auto decided = mcp_call_decision(spec, grant);
    EXPECT_EQ(decided.kind, c.expected) << c.name;
    if (decided.kind == K::denied) {
      // The reason is the same for every denial, whether it came from the mode, the list or the
      // mark.
      EXPECT_EQ(decided.reason, "Task permission denied") << c.name;
    }
  }
}

TEST(ApprovalText, ReadableTextOfEachKindOfValue) {
  // Pairs of JSON text and the text shown. Strings keep their quotes and their non-ASCII letters,
  // a filled container is spread over lines with two spaces per level, and an empty array stays
  // `[]`.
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
