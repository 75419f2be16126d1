#pragma once
// The tools library's description of one tool a run may offer, and what is derived from it: the
// engine's definition, the execution contract, argument checks, the outcome the model sees and a
// short progress text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_types/activity.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::tools {

enum class ToolFamily : std::uint8_t {
  Interaction,
  Conversation,
  Skills,
  BrowserObserve,
  BrowserAction,
  DesktopObserve,
  DesktopAction,
  Files,
  Process,
  Mcp,
  Publish,  // a result attached to the conversation
  Studio,   // the runtime's own tools over the run's Studios: their data and settings
};

std::string_view group_word(ToolFamily family);
std::uint32_t family_version(ToolFamily family);

// The members of a chosen MCP tool that its tool spec is built from.
struct SelectedMcpTool {
  std::string server_id;
  std::string server_name;
  std::string tool_name;
  json::Value annotations;
  // The tool's `_meta` as the server listed it (a Studio action's caller mark lives there).
  json::Value meta;
};

// Reads the arguments of an action tool as a batch of steps for the browser (true) or the desktop
// (false); nothing when the batch may be sent, else the refusal before dispatch. The surface
// components own the batch format and hand this in.
using BatchCheck = std::function<std::optional<Error>(const json::Value& arguments, bool browser)>;

inline constexpr std::string_view kBatchRefused =
    "The batch was not sent because a step does not fit the tool; see evidence.problem, fix that step and send the "
    "batch again.";
inline constexpr std::string_view kNoBatchReader = "This surface cannot read a batch of steps here.";

inline constexpr std::uint64_t kDefaultDeadlineMs = 120000;
inline constexpr std::uint64_t kProcessDeadlineMs = 1850000;
inline constexpr std::string_view kCancellation = "cooperative; already dispatched effects are not undone";

struct ToolSpec {
  ToolFamily family = ToolFamily::Files;
  std::optional<SelectedMcpTool> mcp;  // present exactly for the Mcp family
  std::string name;
  std::string description;
  json::Value schema;
  agent_types::Effect effect = agent_types::Effect::read;
  // The conversation tools' definition as the engine makes it (version, deadline, resources); the
  // spec replaces its schema and description.
  std::optional<agent_types::ToolDefinition> engine_definition;
  // The batch reader of the action tools; without one no batch is accepted.
  BatchCheck batch_check;

  // The schema becomes {type: "object", properties, required, additionalProperties: false}.
  static ToolSpec make(std::string name, std::string description, json::Object properties,
                       std::vector<std::string> required, agent_types::Effect effect, ToolFamily family);

  agent_types::ToolDefinition definition() const;
  json::Value contract() const;
  // Nothing when the arguments may be dispatched.
  std::optional<Error> validate(const json::Value& arguments) const;
  // The result data completed with `outcome` and `tool_version` (and `evidence` for observations).
  json::Value outcome(json::Value data) const;
  std::optional<std::string> progress_detail(const json::Value& arguments) const;
  // What the person is shown while the call runs.
  agent_types::activity::Activity activity(const json::Value& arguments) const;
};

namespace registry {
// The activity of an app's (an MCP server's) tool.
agent_types::activity::Activity app_activity(const SelectedMcpTool& tool);
}  // namespace registry

}  // namespace kovra::tools
