#pragma once
// Shaping a tool call's recorded result: the result of a call that never reached its tool, and
// the finishing of every result with the action steps its call journaled.

#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/json.hpp"

namespace kovra::tools {

namespace dispatch {

// outcome; data {executed, code}; no evidence, execution or images.
agent_core::ToolResult result(agent_core::Outcome outcome, bool executed, std::string code);

// Joins the call's journaled steps into the result and normalizes its execution summary.
agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_core::ToolResult result,
                                                                std::shared_ptr<agent_core::ports::StepJournal> journal,
                                                                agent_types::Invocation invocation);

}  // namespace dispatch

namespace runtime {

// The string `id`s of the `tools` of every catalogue entry, in listing order.
std::vector<std::string> tool_ids(const std::vector<json::Value>& entries);

}  // namespace runtime

}  // namespace kovra::tools
