// Shaping a back end's answer into the engine's result.

#include "kovra/tools/result_shape.hpp"

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_common/tool_results.hpp"

namespace kovra::tools {

Result<agent_core::ToolResult> shape_result(const ToolSpec& spec, json::Value data) {
  data = spec.outcome(std::move(data));
  agent_core::ToolResult result;
  // A screenshot that does not pass the image check stays where the tool put it: the failure
  // concerns the image only, never whether the call ran.
  if (auto image = tools_common::result::take_image(data); image && *image) result.images.push_back(std::move(**image));
  // A server's image blocks leave the recorded result too; the model sees them as attachments.
  if (spec.family == ToolFamily::Mcp) {
    for (auto& image : tools_common::result::take_mcp_images(data)) result.images.push_back(std::move(image));
  }
  const json::Value& word = data.at("outcome");
  bool known = false;
  for (std::size_t i = 0; i < agent_core::kOutcomeNames.size() && !known; ++i) {
    if (word.is_string() && word.get_string() == agent_core::kOutcomeNames[i]) {
      result.outcome = static_cast<agent_core::Outcome>(i);
      known = true;
    }
  }
  if (!known) return Error::coded("json", "unknown outcome " + json::to_string(word));
  result.execution = agent_core::invocation::execution(result.outcome, data, spec.name);
  result.data = std::move(data);
  result.evidence = nullptr;
  return result;
}

}  // namespace kovra::tools
