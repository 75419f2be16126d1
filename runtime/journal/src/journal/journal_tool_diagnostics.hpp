#pragma once
// The bounded digest a surface tool's recorded result adds to its "tool.finished" event: step
// counters, timings, observation identity and refusal details, so the app can show and log what
// happened without reading the whole result.

#include <optional>
#include <string_view>

#include "kovra/agent_core/tool_result.hpp"
#include "kovra/base/json.hpp"

namespace kovra::runtime::journal {

// Whether the tool is one of the four surface tools whose finished event carries diagnostics.
bool has_diagnostics(std::string_view tool);

// The result as the tool's own members with its outcome, execution and (for a refusal) evidence
// set among them: the document the diagnostics read.
json::Object result_value(const agent_core::ToolResult& result);

// The diagnostics of a result document; none when nothing qualifies.
std::optional<json::Object> tool_diagnostics(const json::Object& document);

}  // namespace kovra::runtime::journal
