#pragma once
// The bounded digest a surface tool's recorded result adds to its "tool.finished" event: step
// counters, timings, observation identity and refusal details, so the app can show and log what
// happened without reading the whole result.

#include <optional>
#include <string_view>

#include "kovra/agent_core/tool_result.hpp"
#include "kovra/base/json.hpp"
#include "kovra/runtime/journal/invocation_moves.hpp"

namespace kovra::runtime::journal {

// The diagnostics read the result as it is stored.
using invocation::result_value;

// Whether the tool is one of the four surface tools whose finished event carries diagnostics.
bool has_diagnostics(std::string_view tool);

// The diagnostics of a result document; none when nothing qualifies.
std::optional<json::Object> tool_diagnostics(const json::Object& document);

}  // namespace kovra::runtime::journal
