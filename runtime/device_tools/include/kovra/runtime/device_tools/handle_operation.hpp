#pragma once
// The entry of the `device.tools.*` methods and `device.revoke`, from the desktop's stdin and the
// relayed entry alike: each row of the method table names its operation, which decodes its own
// params; the entry hands it the device tools state.

#include <memory>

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

// Any other name with the prefix, which only the relayed entry (it skips the request check) can
// carry: "device_operation_unknown" ("Unknown device operation"), before anything is read.
async::Task<Result<json::Value>> refuse_unknown(std::shared_ptr<services::RuntimeServices> services,
                                                json::Value params);

}  // namespace kovra::runtime::device_tools
