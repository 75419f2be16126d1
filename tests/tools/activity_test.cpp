// The activity a call shows while it runs.

#include <gtest/gtest.h>

#include "kovra/tools/tool_spec.hpp"

namespace kovra::tools {
namespace {

// Runs a tool's activity function on JSON arguments and flattens the outcome to one line, the kind
// followed by " key=value" for each parameter. The tests can then compare plain strings, and a
// missing parameter shows up as clearly as a wrong one. Specs come from named, and app tools also
// get their mcp data filled in. The arguments must be valid JSON, because the parse result is
// unwrapped unchecked.
std::string shown(const ToolSpec& spec, std::string_view arguments) {
  const auto a = spec.activity(json::parse(arguments).value());
  std::string out = a.kind;
  for (const auto& [k, v] : a.params) out += " " + k + "=" + v;
  return out;
}

ToolSpec named(std::string name, ToolFamily family = ToolFamily::Files) {
  ToolSpec s;
  s.name = std::move(name);
  s.family = family;
  return s;
}

TEST(Activity, ByToolName) {
  struct Case {
    std::string tool;
    std::string args;
    std::string expected;
  };
  // Paths shrink to their last part, with a trailing slash dropped and backslashes also
  // separating, while "./" stays whole. A blank path, a number or a non-object gives "thinking".
  // For exec the first line that isn't blank is shown, and a blank query gives way to the first
  // usable entry of queries.
  const std::vector<Case> cases = {
      {"read", R"({"path":"/Users/me/notes/"})", "read_file file=notes"},
      {"read", R"({"path":"./"})", "read_file file=./"},
      {"read", R"({"path":"  a.txt  "})", "read_file file=a.txt"},
      {"read", R"({"path":"C:\\docs\\a.md"})", "read_file file=a.md"},
      {"read", R"({"path":"  "})", "thinking"},
      {"read", R"({"path":3})", "thinking"},
      {"read", R"([])", "thinking"},
      {"list", R"({"path":"src"})", "list_folder folder=src"},
      {"search", R"({"query":" needle "})", "search_files query=needle"},
      {"archive_create", R"({"path":"out/a.zip"})", "create_document file=a.zip"},
      {"exec", R"({"command":"\n  make all\r\nmake test"})", "run_command command=make all"},
      {"process_input", R"({})", "manage_process"},
      {"conversation_search", R"({"query":" ","queries":[""," spaced "]})", "search_conversation query=spaced"},
      {"conversation_search", R"({})", "read_conversation"},
      {"skill_list", R"({})", "thinking"},
      {"skill_load", R"({"skill_id":"pdf_tools"})", "use_skill skill=Pdf tools"},
      {"unknown_tool", R"({})", "use_tool tool=Unknown tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(named(c.tool), c.args), c.expected) << c.tool << " " << c.args;
}

TEST(Activity, Apps) {
  auto app = named("srv__x", ToolFamily::Mcp);
  // The title in the annotations wins over the tool name and is trimmed, so " Issues " becomes
  // "Issues".
  app.mcp = SelectedMcpTool{"srv", "My Server", "list_issues", json::parse(R"({"title":" Issues "})").value(), nullptr};
  EXPECT_EQ(shown(app, "{}"), "use_app app=My Server tool=Issues");
  // Without annotations the label falls back to the tool name. The expectation calls readable_name
  // itself, so this fixes where the label comes from and not its wording.
  app.mcp->annotations = nullptr;
  EXPECT_EQ(shown(app, "{}"), "use_app app=My Server tool=" + agent_types::activity::readable_name("list_issues"));
}

}  // namespace
}  // namespace kovra::tools
