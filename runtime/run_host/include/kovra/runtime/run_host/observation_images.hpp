#pragma once
// The screenshot a device tool's result carries, settled before the model sees the result: a
// model that cannot take images gets the result without it and is told why; for a model that can,
// every browser or desktop observation that still carries its screenshot is kept in the state
// database, so later calls can name it (publishing it into the conversation, for one) and its
// identity can be checked.

#include <memory>
#include <string>

#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

inline constexpr std::string_view kImageOmitted = "model_does_not_support_vision";

// The surface a tool observes ("browser", "desktop"), empty for any other tool.
std::string_view publication_source(const tools::ToolSpec& spec);

// Drops the screenshot of `result` when the model has no vision, marking the data with
// `image_omitted`. Answers whether a screenshot is left to record.
bool omit_images(agent_core::ToolResult& result, bool supports_vision);

// The observation `result` records for a surface tool: its data with the screenshot and the
// surface it came from; none when there is no screenshot to record.
std::optional<json::Value> observation_of(const tools::ToolSpec& spec, const agent_core::ToolResult& result);

// Both steps, the observation stored for the call's run and conversation. A refused recording
// (no observation id, an id stored for other evidence) fails the call.
agent_core::ports::Task<Result<agent_core::ToolResult>> settle_images(
    std::shared_ptr<services::RuntimeServices> services, std::shared_ptr<const tools::ToolSpec> spec,
    std::string conversation_id, std::string run_id, agent_core::ToolResult result, bool supports_vision);

}  // namespace kovra::runtime::run_host
