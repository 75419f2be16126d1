#pragma once
// Turning the data a tool's back end answered into the engine's result: the data completed with
// its outcome, an inline image lifted out, and the execution record with the members of the data
// that say what the call did.

#include "kovra/agent_core/tool_result.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::tools {

// The data members copied into the execution record, in this order.
inline constexpr std::string_view kExecutionMembers[] = {"path",     "hash",      "before_hash", "after_hash",    "verified",
                                                         "exit_code", "status", "id",          "observation_id"};

// Those of the members above that the data (an object) has; an empty object otherwise.
json::Object execution_details(const json::Value& data);

// Fails when the completed data's `outcome` is not one of the outcome words.
Result<agent_core::ToolResult> shape_result(const ToolSpec& spec, json::Value data);

}  // namespace kovra::tools
