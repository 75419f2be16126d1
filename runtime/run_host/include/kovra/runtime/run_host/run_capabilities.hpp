#pragma once
// Which tools a run is offered: the person's switches (browser, computer), the run's task grant and
// what the device has (the capture helper, the browser extension's sessions, the MCP catalogue)
// turned into the run's ordered list of tool specs. The order is fixed: the built-in catalogue,
// the Studio tools, the skill tools, then `conversation_publish` unless the grant is read-only, the whole list
// finally fitted to the model's vision.

#include <optional>
#include <string_view>
#include <vector>

#include "kovra/agent_types/tools.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/runtime/store/connection_state.hpp"
#include "kovra/tools/catalogue.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::run_host::capabilities {

inline constexpr std::string_view kPublishTool = "conversation_publish";
inline constexpr std::string_view kPublishDescription =
    "Attach a user-facing result to this conversation so local and linked remote clients can view/download it. "
    "Choose exactly one: an authorized file path, or an observation_id from this run for a screenshot the user "
    "requested. Never publish intermediate observations or unrelated files. Returns a resource reference, not proof "
    "the client has displayed it. HTML is source-only, never an interactive preview.";
inline constexpr std::string_view kLegacyExtensionNote =
    " Connected/unknown legacy extension: one action per sequence until a v2 observation confirms batch support.";

// What the list depends on besides the grant.
struct Inputs {
  store::Capabilities switches;
  bool helper_found = false;  // the capture helper program is there and an X display answers
  bool supports_vision = false;
  // The `capabilities` records the browser extension's connected sessions reported; none when the
  // browser does not work through the extension.
  std::optional<std::vector<json::Value>> extension_sessions;
  std::vector<tools::registry::McpTool> mcp_entries;
  tools::registry::Surfaces surfaces;
  // The agent's tools over the run's Studios (their data, then their settings), made from the
  // state database for `mcp_entries`.
  std::vector<tools::ToolSpec> studio_tools;
  // The grant's workspace is the project root of a Studio draft (the run's `studio_draft`
  // capability): the run is offered the draft tools.
  bool studio_draft = false;
  std::vector<agent_types::ToolDefinition> skill_tools;
};

tools::ToolSpec publish_tool();
void append_skill_tools(const std::vector<agent_types::ToolDefinition>& definitions,
                        std::vector<tools::ToolSpec>& list);

// The run's specs in their order; a failing builder fails the whole list.
Result<std::vector<tools::ToolSpec>> tool_specs(const protocol::Permissions& grant, const Inputs& inputs);

// The part of that list a hosted run gets from its host: the engine offers its own history and
// skill tools itself, and the browser has no back end in this program yet.
Result<std::vector<tools::ToolSpec>> hosted_specs(const protocol::Permissions& grant, const Inputs& inputs);

}  // namespace kovra::runtime::run_host::capabilities
