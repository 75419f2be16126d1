#pragma once
// What the model reads once a browser or desktop surface has answered an observation or a batch:
// a result goes through the tool's own outcome; the surface's typed refusals and failures become
// their fixed answers, which say that nothing was sent and that a fresh observation is needed; any
// other error fails an action, while an observation then reports that it returned no evidence.

#include <string_view>

#include "kovra/agent_core/tool_result.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::run_host {

// `tool` is the surface's name ("browser" or "desktop"); `answer` the surface's raw result record
// or its error.
Result<agent_core::ToolResult> failure_outcome(const tools::ToolSpec& spec, bool observation, std::string_view tool,
                                               Result<json::Value> answer);

}  // namespace kovra::runtime::run_host
