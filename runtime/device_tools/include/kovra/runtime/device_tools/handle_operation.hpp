#pragma once
// The one entry of the `device.tools.*` methods, from the desktop's stdin and the relayed entry
// alike: the whole method name picks the operation, which decodes its own params.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/device_tools/operation_context.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::device_tools {

inline constexpr std::string_view kMethodPrefix = "device.tools.";

// A device operation: it decodes its own params.
using Operation = async::Task<Result<json::Value>> (*)(OperationContext context, json::Value params);

// Carries out `operation` on the device tools `state`; without one, "device_not_enabled".
async::Task<Result<json::Value>> run_operation(Operation operation, std::shared_ptr<services::RuntimeServices> services,
                                               std::shared_ptr<DeviceToolsState> state, json::Value params);

// A name with the prefix that is none of the ten fails with "Unknown device operation".
async::Task<Result<json::Value>> handle_operation(std::string method, json::Value params,
                                                  std::shared_ptr<services::RuntimeServices> services,
                                                  std::shared_ptr<DeviceToolsState> state);

}  // namespace kovra::runtime::device_tools
