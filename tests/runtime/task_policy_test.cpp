// The task policy's rules as tables: narrowing a child's grant, the write scope of a grant, and
// the decision for a call of the runtime's own tool families.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/runtime/run_host/run_back_ends.hpp"
#include "kovra/runtime/run_host/task_policy.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::ports::PolicyDecision;

agent_types::Grant grant_of(std::string_view scope) {
  agent_types::Grant grant;
  grant.revision = 7;
  grant.principal = "person";
  grant.scope = json::parse(scope).value();
  return grant;
}

constexpr std::string_view kParent =
    R"({"version":3,"revision":4,"mode":"scoped","origins":["https://a.example","https://b.example"],)"
    R"("desktop":false,"temporary_input_source":true,"mcp_tools":["app.read","app.write"],"workspace":"/w",)"
    R"("attachments":[{"path":"/x/","name":"x","kind":"directory"},{"path":"/y","name":"y","kind":"file"}],)"
    R"("shell":"sandbox","network":true})";

TEST(TaskPolicy, NarrowingOnlyEverTakesAway) {
  struct Case {
    const char* name;
    std::string scope;
    std::string expected;  // "refused: <reason>" or members of the child's scope as compact JSON
  };
  const std::string r12 =
      " cannot be narrowed; use mode, mcp_tools, origins, attachments, desktop, network, shell or keep_preview";
  const std::vector<Case> cases = {
      {"null keeps the parent's", "null", R"("scoped"|["https://a.example","https://b.example"]|"sandbox")"},
      {"empty object narrows nothing", "{}", R"("scoped"|["https://a.example","https://b.example"]|"sandbox")"},
      {"R1 array", "[]", "refused: scope must be an object of permissions to narrow"},
      {"R1 text", R"("scoped")", "refused: scope must be an object of permissions to narrow"},
      {"R2", R"({"mode":"Scoped"})", "refused: mode is not a permission mode"},
      {"R3 quotes the value", R"({"mode":"full_access"})", R"(refused: mode "full_access" is wider than this task's)"},
      {"a lower mode and shell", R"({"mode":"supervised","shell":"disabled"})",
       R"("supervised"|["https://a.example","https://b.example"]|"disabled")"},
      {"R4", R"({"shell":3})", "refused: shell is not a shell mode"},
      {"R5", R"({"shell":"host"})", R"(refused: shell "host" is wider than this task's)"},
      {"R6 origins", R"({"origins":"https://a.example"})", "refused: origins must be a list of strings"},
      {"R6 attachments", R"({"attachments":[1]})", "refused: attachments must be a list of strings"},
      {"origins keep order and repeats", R"({"origins":["https://b.example","https://b.example"]})",
       R"("scoped"|["https://b.example","https://b.example"]|"sandbox")"},
      {"R7 without quotes", R"({"origins":["https://c.example"]})",
       "refused: the site https://c.example is not granted to this task"},
      {"R8", R"({"mcp_tools":["app.delete"]})", "refused: the application tool app.delete is not granted to this task"},
      {"R9 exact path", R"({"attachments":["/x"]})", "refused: /x is not attached to this task"},
      {"R10", R"({"desktop":"no"})", "refused: desktop must be true or false"},
      {"R11", R"({"desktop":true})", "refused: desktop is not granted to this task"},
      {"a switch the parent has", R"({"temporary_input_source":true,"network":false})",
       R"("scoped"|["https://a.example","https://b.example"]|"sandbox")"},
      {"R12 version", R"({"version":3})", "refused: version" + r12},
      {"R12 workspace null", R"({"workspace":null})", "refused: workspace" + r12},
      {"the first refusal wins, nothing applied", R"({"mode":"read_only","colour":"red"})", "refused: colour" + r12},
  };
  const auto parent = grant_of(kParent);
  for (const auto& c : cases) {
    auto child = narrow(parent, json::parse(c.scope).value());
    if (c.expected.starts_with("refused: ")) {
      ASSERT_FALSE(child) << c.name;
      const auto refusal = agent_core::engine::as_agent_refusal(child.error());
      ASSERT_TRUE(refusal) << c.name;
      EXPECT_EQ(refusal->code, "agent_scope_invalid") << c.name;
      EXPECT_EQ(refusal->reason, c.expected.substr(9)) << c.name;
      continue;
    }
    ASSERT_TRUE(child) << c.name << ": " << child.error().message;
    EXPECT_EQ(child->principal, "person");
    EXPECT_EQ(child->revision, 7u);
    const auto& scope = child->scope.as_object();
    EXPECT_EQ(json::to_string(scope.at("mode")) + "|" + json::to_string(scope.at("origins")) + "|" +
                  json::to_string(scope.at("shell")),
              c.expected)
        << c.name;
    EXPECT_EQ(scope.size(), 13u) << c.name;
  }

  // Attachments keep the parent's records and order; an empty list removes them all.
  auto some = narrow(parent, json::parse(R"({"attachments":["/y","/x/"]})").value());
  ASSERT_TRUE(some);
  EXPECT_EQ(json::to_string(some->scope.at("attachments")),
            R"([{"path":"/x/","name":"x","kind":"directory"},{"path":"/y","name":"y","kind":"file"}])");
  auto none = narrow(parent, json::parse(R"({"attachments":[]})").value());
  ASSERT_TRUE(none);
  EXPECT_EQ(json::to_string(none->scope.at("attachments")), "[]");

  // A scope that does not read is the reader's error, not a refusal of the child's scope.
  auto unreadable = narrow(grant_of(R"({"version":3})"), json::Value(nullptr));
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(agent_core::engine::as_agent_refusal(unreadable.error()));
}

TEST(TaskPolicy, WriteScopeListsFoldersOnlyWhenTheGrantMayWrite) {
  const std::string scoped =
      R"({"version":3,"revision":1,"mode":"scoped","workspace":"/w/","mcp_tools":["t","t"],)"
      R"("attachments":[{"path":"/a//","name":"a","kind":"directory"},{"path":"///","name":"r","kind":"directory"}]})";
  auto listed = write_scope(grant_of(scoped));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"", "/a", "/w", "mcp:t"}));
  std::string read_only = scoped;
  read_only.replace(read_only.find("scoped"), 6, "read_only");
  auto reads = write_scope(grant_of(read_only));
  ASSERT_TRUE(reads);
  EXPECT_EQ(*reads, (std::vector<std::string>{"mcp:t"}));
}

TEST(TaskPolicy, LocalCallsFollowTheFolderTheShellAndTheMode) {
  using K = PolicyDecision::Kind;
  struct Case {
    const char* name;
    tools::ToolFamily family;
    agent_types::Effect effect;
    std::string grant;
    K expected;
  };
  const auto files = tools::ToolFamily::Files;
  const auto process = tools::ToolFamily::Process;
  const auto read = agent_types::Effect::read;
  const auto write = agent_types::Effect::write;
  const std::string attached = R"(,"attachments":[{"path":"/a","name":"a","kind":"file"}])";
  const std::vector<Case> cases = {
      {"read in the folder", files, read, R"("mode":"read_only","workspace":"/w")", K::allowed},
      {"write under supervision asks", files, write, R"("mode":"supervised","workspace":"/w")", K::approval_required},
      {"write scoped", files, write, R"("mode":"scoped","workspace":"/w")", K::allowed},
      {"write read-only", files, write, R"("mode":"read_only","workspace":"/w")", K::denied},
      {"read of an attachment", files, read, R"("mode":"supervised")" + attached, K::allowed},
      {"write with only attachments", files, write, R"("mode":"full_access")" + attached, K::denied},
      {"read with nothing granted", files, read, R"("mode":"full_access")", K::denied},
      {"process without a shell", process, read, R"("mode":"full_access","shell":"disabled")", K::denied},
      {"process read", process, read, R"("mode":"read_only","shell":"sandbox")", K::allowed},
      {"process change supervised", process, write, R"("mode":"supervised","shell":"sandbox")", K::approval_required},
      {"other families pass", tools::ToolFamily::DesktopObserve, read, R"("mode":"read_only")", K::allowed},
  };
  for (const auto& c : cases) {
    tools::ToolSpec spec;
    spec.family = c.family;
    spec.effect = c.effect;
    spec.name = "tool";
    const auto grant =
        read_permissions(json::parse(R"({"version":3,"revision":1,)" + c.grant + "}").value());
    ASSERT_TRUE(grant) << c.name << ": " << grant.error().message;
    const auto decided = decide_local(spec, *grant);
    EXPECT_EQ(decided.kind, c.expected) << c.name;
    if (decided.kind == K::denied) {
      EXPECT_EQ(decided.reason, "Task permission denied") << c.name;
    }
  }
}

// The policy port's answer for a call: the engine's own tools pass before anything is looked up,
// a tool the run was never offered is denied, the device surfaces, application tools and
// publishing are left to the tools themselves, and files and processes follow their rules.
TEST(TaskPolicy, AuthorizeLooksTheToolUpAndRulesOnlyOnFilesAndProcesses) {
  using K = PolicyDecision::Kind;
  auto cache = std::make_shared<ToolSpecCache>();
  const auto offer = [&cache](std::string name, tools::ToolFamily family, agent_types::Effect effect) {
    tools::ToolSpec spec;
    spec.name = std::move(name);
    spec.family = family;
    spec.effect = effect;
    cache->keep(spec);
  };
  offer("write", tools::ToolFamily::Files, agent_types::Effect::write);
  offer("exec", tools::ToolFamily::Process, agent_types::Effect::unknown);
  offer("desktop_action", tools::ToolFamily::DesktopAction, agent_types::Effect::unknown);
  offer("browser_action", tools::ToolFamily::BrowserAction, agent_types::Effect::unknown);
  offer("mcp_app_delete", tools::ToolFamily::Mcp, agent_types::Effect::write);
  offer("conversation_publish", tools::ToolFamily::Publish, agent_types::Effect::write);
  RuntimePolicy policy(nullptr, cache);
  struct Case {
    const char* tool;
    std::string scope;
    std::optional<K> expected;  // none: the scope's reader error
  };
  const std::string unreadable = R"({"version":3})";
  const std::vector<Case> cases = {
      {"skill_load", unreadable, K::allowed},
      {"conversation_search", unreadable, K::allowed},
      {"read", R"({"version":3,"revision":1,"mode":"full_access","workspace":"/w"})", K::denied},
      {"desktop_action", R"({"version":3,"revision":1,"mode":"read_only"})", K::allowed},
      {"browser_action", unreadable, K::allowed},
      {"mcp_app_delete", R"({"version":3,"revision":1,"mode":"read_only"})", K::allowed},
      {"conversation_publish", R"({"version":3,"revision":1,"mode":"read_only"})", K::allowed},
      {"write", R"({"version":3,"revision":1,"mode":"supervised","workspace":"/w"})", K::approval_required},
      {"write", R"({"version":3,"revision":1,"mode":"read_only","workspace":"/w"})", K::denied},
      {"exec", R"({"version":3,"revision":1,"mode":"supervised","shell":"sandbox"})", K::approval_required},
      {"exec", unreadable, std::nullopt},
  };
  async::Runtime runtime{async::RuntimeOptions{1, 1}};
  for (const auto& c : cases) {
    agent_types::ToolDefinition definition;
    definition.id = c.tool;
    auto decided = runtime.block_on(policy.authorize(definition, grant_of(c.scope)));
    if (!c.expected) {
      EXPECT_FALSE(decided) << c.tool;
      continue;
    }
    ASSERT_TRUE(decided) << c.tool << ": " << decided.error().message;
    EXPECT_EQ(decided->kind, *c.expected) << c.tool << " " << c.scope;
    if (decided->kind == K::denied) {
      EXPECT_EQ(decided->reason, "Task permission denied") << c.tool;
    }
  }
}

}  // namespace
}  // namespace kovra::runtime::run_host
