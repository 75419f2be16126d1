#pragma once
// The method tools/call: the call context built from the request's _meta, the action run under its
// 30 s deadline, and its outcome as an MCP tool result. A core's failure is always an isError
// result, never a JSON-RPC error.

#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "worker_state.hpp"

namespace kovra::studio_worker {

inline constexpr auto kActionSeconds = 30;

// The CallContext of a request's params: caller, locale, settings, runId.
json::Object call_context(const json::Value& params);

// The text a failed action reports: the first line of its failure text without every leading
// "Error: ", with "interrupted" turned into the time-out sentence.
std::string action_failure_text(std::string_view failure);

// The first line of a text: up to the first line feed, without it and a carriage return before it.
std::string_view first_line(std::string_view text);

// The result of an action that failed with `text`.
json::Object failed_result(std::string text);

json::Object tools_call(WorkerState& state, const json::Value& params);

}  // namespace kovra::studio_worker
