// Results of calls and their step receipts.

#include "kovra/tools/dispatch.hpp"

#include "kovra/agent_core/invocation.hpp"

namespace kovra::tools {

namespace dispatch {

// Builds coded tool results, joins a result with the step receipts of its journal, and gathers
// tool ids out of JSON entries. The joining reads the steps by invocation id, attaches them as
// evidence and then normalizes the result for the tool that was called. The functions keep no
// state between calls.
agent_core::ToolResult result(agent_core::Outcome outcome, bool executed, std::string code) {
  agent_core::ToolResult out;
  out.outcome = outcome;
  json::Object data;
  data.emplace("executed", executed);
  data.emplace("code", std::move(code));
  out.data = std::move(data);
  out.evidence = nullptr;
  return out;
}

agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_core::ToolResult result,
                                                                std::shared_ptr<agent_core::ports::StepJournal> journal,
                                                                agent_types::Invocation invocation) {
  auto steps = co_await journal->read_steps(invocation.id);
  // A journal that cannot be read fails the call, so the caller is not handed a result that
  // silently lacks its receipts.
  if (!steps) co_return std::move(steps).error();
  std::vector<json::Value> evidence;
  evidence.reserve(steps->size());
  for (const auto& step : *steps) evidence.push_back(step.to_value());
  auto joined = agent_core::invocation::with_step_receipts(std::move(result), evidence, invocation.arguments);
  if (!joined) co_return std::move(joined).error();
  // This changes the joined result in place, so it has to come after the error check and before
  // the value is moved out.
  agent_core::invocation::normalize(*joined, invocation.tool.id);
  co_return std::move(joined).value();
}

}  // namespace dispatch

namespace runtime {

// Entries of the wrong shape are skipped without an error, while order and duplicates are kept. An
// entry whose tools have the ids "a", 7 and "a" gives a, a.
std::vector<std::string> tool_ids(const std::vector<json::Value>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    const json::Value* tools = entry.is_object() ? entry.get_object().if_contains("tools") : nullptr;
    if (tools == nullptr || !tools->is_array()) continue;
    for (const auto& tool : tools->get_array()) {
      const json::Value* id = tool.is_object() ? tool.get_object().if_contains("id") : nullptr;
      if (id != nullptr && id->is_string()) out.emplace_back(id->get_string());
    }
  }
  return out;
}

}  // namespace runtime

}  // namespace kovra::tools
