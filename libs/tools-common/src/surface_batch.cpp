/*
 * Parses a batch on a private copy, since parse_for rewrites its input, and turns any failure into
 * a rejection issued before dispatch, with the specific message as evidence.problem and an error
 * code chosen by tool.
 */
#include "kovra/tools_common/surface_batch.hpp"

#include <utility>

#include "kovra/agent_core/invocation.hpp"

namespace kovra::tools_common::surface {

Result<Batch> parse_batch_for(const json::Value& arguments, bool browser) {
  json::Value copy = arguments;
  auto batch = parse_for(copy, browser);
  if (batch) return batch;
  json::Object evidence;
  evidence["problem"] = std::move(batch).error().message;
  agent_core::invocation::RejectedBeforeDispatch rejected{
      browser ? "invalid_browser_action" : "invalid_desktop_action",
      "The batch was not sent because a step does not fit the tool; see evidence.problem, fix that step and send "
      "the batch again.",
      std::move(evidence)};
  return rejected.error();
}

}  // namespace kovra::tools_common::surface
