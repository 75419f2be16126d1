// The execution record of a surface's answer.

#include "kovra/runtime/run_host/step_outcomes.hpp"

#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/run_host/local_dispatch.hpp"
#include "kovra/tools/result_shape.hpp"
#include "kovra/tools_common/device_error.hpp"

namespace kovra::runtime::run_host {

namespace device_error = tools_common::device_error;

Result<agent_core::ToolResult> failure_outcome(const tools::ToolSpec& spec, bool observation, std::string_view tool,
                                               Result<json::Value> answer) {
  if (answer) return tools::shape_result(spec, std::move(answer).value());
  const Error& error = answer.error();
  // Told apart by type, never by text, in this order.
  if (auto rejected = device_error::Rejected::from(error)) {
    return tool_result_from_value(device_error::response(rejected->message));
  }
  if (auto refused = device_error::ObservationRejected::from(error))
    return tools::shape_result(spec, refused->response());
  if (auto failed = device_error::ObservationFailed::from(error)) {
    json::Value response = failed->response();
    if (response.is_object()) response.as_object()["outcome"] = "failed";
    return tool_result_from_value(std::move(response));
  }
  if (!observation) return std::move(answer).error();
  return agent_core::invocation::observation_failure(tool);
}

}  // namespace kovra::runtime::run_host
