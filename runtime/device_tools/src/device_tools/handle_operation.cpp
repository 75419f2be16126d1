// The device operations by name.

#include "kovra/runtime/device_tools/handle_operation.hpp"

#include <algorithm>
#include <iterator>

#include "kovra/runtime/device_tools/execute_operation.hpp"
#include "kovra/runtime/device_tools/profile_operations.hpp"
#include "kovra/runtime/device_tools/run_operations.hpp"

namespace kovra::runtime::device_tools {
namespace {

struct Row {
  std::string_view method;
  Operation operation;
};

constexpr Row kOperations[] = {
    {"device.tools.approve", approve}, {"device.tools.bind", bind},           {"device.tools.cancel", cancel},
    {"device.tools.configure", configure}, {"device.tools.execute", execute}, {"device.tools.reconcile", reconcile},
    {"device.tools.release", release}, {"device.tools.revoke", revoke},       {"device.tools.status", status},
    {"device.tools.suspend", suspend},
};

Operation find_operation(std::string_view method) {
  const auto* row = std::find_if(std::begin(kOperations), std::end(kOperations),
                                 [&](const Row& candidate) { return candidate.method == method; });
  return row != std::end(kOperations) ? row->operation : nullptr;
}

}  // namespace

async::Task<Result<json::Value>> run_operation(Operation operation, std::shared_ptr<services::RuntimeServices> services,
                                               std::shared_ptr<DeviceToolsState> state, json::Value params) {
  if (!state) co_return Error::coded("device_not_enabled");
  auto run = operation(OperationContext{std::move(services), std::move(state)}, std::move(params));
  co_return co_await std::move(run);
}

async::Task<Result<json::Value>> handle_operation(std::string method, json::Value params,
                                                  std::shared_ptr<services::RuntimeServices> services,
                                                  std::shared_ptr<DeviceToolsState> state) {
  const Operation operation = find_operation(method);
  if (operation == nullptr) co_return Error::coded("Unknown device operation");
  auto run = run_operation(operation, std::move(services), std::move(state), std::move(params));
  co_return co_await std::move(run);
}

}  // namespace kovra::runtime::device_tools
