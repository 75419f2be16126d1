// The device operations' entry.

#include "kovra/runtime/device_tools/handle_operation.hpp"

namespace kovra::runtime::device_tools {

async::Task<Result<json::Value>> run_operation(Operation operation, std::shared_ptr<services::RuntimeServices> services,
                                               std::shared_ptr<DeviceToolsState> state, json::Value params) {
  if (!state) co_return Error::coded("device_not_enabled");
  auto run = operation(OperationContext{std::move(services), std::move(state)}, std::move(params));
  co_return co_await std::move(run);
}

async::Task<Result<json::Value>> refuse_unknown(std::shared_ptr<services::RuntimeServices>, json::Value) {
  co_return Error::coded("device_operation_unknown", "Unknown device operation");
}

}  // namespace kovra::runtime::device_tools
