#pragma once
// Turning the data a tool's back end answered into the engine's result: the data completed with
// its outcome, an inline image lifted out, and the engine's execution record of the call. What the
// tool reports about its effect (a path, hashes, an exit code) stays in the data, where the model
// and the app read it.

#include "kovra/agent_core/tool_result.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::tools {

// Fails when the completed data's `outcome` is not one of the outcome words.
Result<agent_core::ToolResult> shape_result(const ToolSpec& spec, json::Value data);

}  // namespace kovra::tools
