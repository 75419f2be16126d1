#pragma once
// The built-in tool catalogue: which tools a run may offer, in their fixed order, each as a spec.
// The schemas and definitions that other components own (the browser and desktop surfaces, the
// engine's conversation tools) are handed in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_types/tools.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::tools::registry {

inline constexpr std::string_view kDuplicateName = "Tool registry bị trùng định danh.";
inline constexpr std::string_view kTooManyApps =
    "Quá nhiều công cụ cho một tác vụ. Chọn ít ứng dụng hơn; không có tool nào bị cắt âm thầm.";
inline constexpr std::size_t kMaxMcpTools = 1024;

enum class Mode { read_only, supervised, scoped, full_access };

// What the task grant says that the catalogue reads.
struct Grant {
  Mode mode = Mode::supervised;
  bool desktop = false;
  bool workspace = false;
  bool attachments = false;     // at least one attachment
  bool shell_available = false;
};

// A selected MCP tool as the MCP catalogue hands it over.
struct McpTool {
  SelectedMcpTool selected;
  std::string name;  // the id the model sees
  std::string description;
  json::Value input_schema;
  agent_types::Effect effect = agent_types::Effect::unknown;
};

// The schemas and definitions made by their own components.
struct Surfaces {
  json::Value browser_observe_schema;
  json::Value browser_action_schema;
  json::Value desktop_observe_schema;
  json::Value desktop_action_schema;
  agent_types::ToolDefinition conversation_search;
  agent_types::ToolDefinition conversation_read;
  BatchCheck batch_check;  // given to the two action tools
};

// The browser tool's schemas and the batch check of both action tools, from the step language;
// the desktop's schemas belong to the desktop driver.
Surfaces step_language_surfaces();

// The model-facing description of a built-in tool ("" for any other name).
std::string_view description(std::string_view tool);

Result<std::vector<ToolSpec>> tools(const Grant& grant, bool computer_available, const std::vector<McpTool>& mcp_tools,
                                    const Surfaces& surfaces);

}  // namespace kovra::tools::registry
