// Which tools a grant offers, in order, and the checks on the finished list.

#include <gtest/gtest.h>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/tools/catalogue.hpp"

namespace kovra::tools::registry {
namespace {

using agent_types::Effect;

// Checks the path from a grant, a computer flag, a list of apps and the surface definitions to the
// ordered tool list that tools returns, or to its error. The helpers build minimal inputs, and
// names reduces either outcome to one string so that a table can hold both. Later tests look into
// single specs by position, so they depend on the order fixed by the first test. The last one
// swaps the hand-made surfaces for those of the step language and follows a refused batch to its
// error code.
Surfaces surfaces() {
  Surfaces s;
  s.browser_observe_schema = json::Object{{"type", "object"}};
  s.browser_action_schema = json::Object{{"type", "object"}};
  s.desktop_observe_schema = json::Object{{"type", "object"}};
  s.desktop_action_schema = json::Object{{"type", "object"}};
  s.conversation_search.id = "conversation_search";
  // Deliberately not 1, so that the definition and the contract can be told apart when both are
  // read back.
  s.conversation_search.version = 2;
  s.conversation_search.timeout_ms = 30000;
  s.conversation_search.resources = {"current_conversation"};
  s.conversation_search.schema = json::Object{{"type", "object"}};
  s.conversation_read.id = "conversation_read";
  s.conversation_read.version = 3;
  return s;
}

McpTool mcp(std::string name, Effect effect, std::string description = "does things") {
  McpTool t;
  // This has to come before name is moved from below. The "tool_" prefix keeps the app's own tool
  // name different from the name offered in the list.
  t.selected = SelectedMcpTool{"srv", "Server", "tool_" + name, nullptr, nullptr};
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = json::Object{{"type", "object"}};
  t.effect = effect;
  return t;
}

// A failure yields its message in place of the names, so expecting kDuplicateName works like
// expecting a list.
std::string names(const Result<std::vector<ToolSpec>>& specs) {
  if (!specs) return specs.error().message;
  std::string out;
  for (const auto& s : *specs) out += (out.empty() ? "" : " ") + s.name;
  return out;
}

TEST(Catalogue, GatesAndOrder) {
  // These four appear in every successful case, whatever is granted.
  const std::string base = "browser_observe conversation_search conversation_read browser_action";
  struct Case {
    std::string name;
    Grant grant;
    bool computer;
    std::vector<McpTool> apps;
    std::string expected;
  };
  // After the mode, the flags stand for desktop, workspace, attachments and shell, as the cases
  // show. Desktop tools need both the flag and a computer. Attachments alone give just the four
  // reading tools, even in full access. Read-only mode drops the shell tools and any app whose
  // effect is write or unknown. An app name clashes only with tools that are really offered, so
  // "read" is free when no files tools are present.
  const std::vector<Case> cases = {
      {"nothing granted", Grant{Mode::supervised, false, false, false, false}, false, {}, base + " request_user"},
      {"read only with a workspace and a shell",
       Grant{Mode::read_only, false, true, false, true},
       false,
       {},
       base + " read list find search request_user"},
      {"attachments only, even with full access",
       Grant{Mode::full_access, false, false, true, false},
       false,
       {},
       base + " read list find search request_user"},
      {"everything",
       Grant{Mode::supervised, true, true, false, true},
       true,
       {mcp("app_a", Effect::write)},
       base + " desktop_observe desktop_action read list find search edit write archive_create exec process_status "
              "process_input process_cancel app_a request_user"},
      {"desktop without a computer",
       Grant{Mode::supervised, true, false, false, false},
       false,
       {},
       base + " request_user"},
      {"read only keeps reading apps",
       Grant{Mode::read_only, false, false, false, false},
       false,
       {mcp("w", Effect::write), mcp("r", Effect::read), mcp("u", Effect::unknown)},
       base + " r request_user"},
      {"an app named like a files tool",
       Grant{Mode::supervised, false, true, false, false},
       false,
       {mcp("read", Effect::read)},
       std::string(kDuplicateName)},
      {"the same app name twice",
       Grant{},
       false,
       {mcp("x", Effect::read), mcp("x", Effect::read)},
       std::string(kDuplicateName)},
      {"an app named read with no files tools",
       Grant{},
       false,
       {mcp("read", Effect::read)},
       base + " read request_user"},
  };
  for (const auto& c : cases) EXPECT_EQ(names(tools(c.grant, c.computer, c.apps, surfaces())), c.expected) << c.name;
}

TEST(Catalogue, AppLimitAndTexts) {
  std::vector<McpTool> apps;
  // Exactly 1024 apps are accepted; the next one, t1024, brings the list to 1025 and is refused.
  for (int i = 0; i < 1024; ++i) apps.push_back(mcp("t" + std::to_string(i), Effect::read));
  EXPECT_TRUE(tools(Grant{}, false, apps, surfaces()));
  apps.push_back(mcp("t1024", Effect::read));
  EXPECT_EQ(names(tools(Grant{}, false, apps, surfaces())), kTooManyApps);
  // In read-only mode, tools that are filtered out do not count.
  apps.push_back(mcp("w", Effect::write));
  // The list held t0 to t1024 and w, 1026 in all. Dropping t0 leaves 1024 readers and one writer,
  // which passes only if the writer is filtered out before counting.
  apps.erase(apps.begin());
  EXPECT_TRUE(tools(Grant{Mode::read_only}, false, apps, surfaces()));

  auto specs = tools(Grant{Mode::supervised, false, true}, false, {mcp("e", Effect::read, "")}, surfaces());
  ASSERT_TRUE(specs);
  // request_user comes last, so the app sits just before it. An empty description still leaves the
  // label with its colon and space.
  EXPECT_EQ(specs->at(specs->size() - 2).description, "Server · tool_e: ");
  // Index 4 is the read tool, the first after the four that are always offered.
  EXPECT_EQ(specs->at(4).description,
            "Read UTF-8 text under the granted filesystem root or an attached absolute path. Follow next_byte_offset "
            "when truncated. Large files return a bounded page without a whole-file hash. PNG/JPEG/WebP images are "
            "supported up to 2 MB.");
  EXPECT_EQ(specs->back().name, "request_user");
  EXPECT_EQ(json::to_string(specs->back().schema),
            R"({"type":"object","properties":{"prompt":{"type":"string","minLength":1,"maxLength":2000}},)"
            R"("required":["prompt"],"additionalProperties":false})");
  // The conversation tools keep the engine's definition but state version 1 in their contract.
  const auto& search = specs->at(1);
  EXPECT_EQ(search.definition().version, 2u);
  EXPECT_EQ(search.definition().timeout_ms, 30000u);
  EXPECT_EQ(search.definition().resources, std::vector<std::string>{"current_conversation"});
  EXPECT_EQ(json::to_string(search.contract().at("version")), "1");
  // The contract names its own resource here, which differs from the "current_conversation" in the
  // definition.
  EXPECT_EQ(json::to_string(search.contract().at("resource")), R"("conversation")");
  EXPECT_NE(description("browser_observe").find("pass `more` to continue"), std::string_view::npos);
}

}  // namespace
}  // namespace kovra::tools::registry

namespace kovra::tools::registry {
namespace {

// The browser tool's parameters and both action tools' batch check come from the step language.
TEST(Catalogue, StepLanguageSurfaces) {
  auto s = step_language_surfaces();
  // The test sets the ids of both conversation tools itself, and they must differ because a
  // repeated name fails the whole list.
  s.conversation_search.id = "conversation_search";
  s.conversation_read.id = "conversation_read";
  Grant grant;
  grant.mode = Mode::scoped;
  auto specs = tools(grant, false, {}, s);
  ASSERT_TRUE(specs) << specs.error().message;
  const ToolSpec* action = nullptr;
  for (const auto& spec : *specs) {
    // The pointer refers into specs, so it holds only while that vector lives unchanged.
    if (spec.name == "browser_action") action = &spec;
  }
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->schema.at("properties").at("steps").at("maxItems"), 50);
  // validate returns the refusal, so a value here means the batch was turned down: back takes no
  // url.
  auto refused = action->validate(json::parse(R"({"steps":[{"kind":"back","url":"https://a.example"}]})").value());
  ASSERT_TRUE(refused);
  // The general error is converted back to its typed form to reach the code and the evidence.
  // Steps are counted from 0 in the message.
  auto rejected = agent_core::invocation::RejectedBeforeDispatch::from(*refused);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->code, "invalid_browser_action");
  EXPECT_EQ(rejected->evidence.at("problem"), "Step 0 (back) does not take `url`; back uses no other fields.");
  EXPECT_FALSE(action->validate(json::parse(R"({"steps":[{"kind":"back"}]})").value()));
  EXPECT_TRUE(
      s.batch_check(json::parse(R"({"steps":[{"kind":"navigate","url":"https://a.example"}]})").value(), false));
}

}  // namespace
}  // namespace kovra::tools::registry
