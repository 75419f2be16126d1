#pragma once
// What every device operation works with: the runtime's shared services (the state database
// through its job runner, the active-run registry, the browser service, the computer, the process
// table) and the device tools state among them.

#include <memory>

#include "kovra/runtime/device_tools/device_tools_state.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::device_tools {

struct OperationContext {
  std::shared_ptr<services::RuntimeServices> services;
  std::shared_ptr<DeviceToolsState> state;
};

}  // namespace kovra::runtime::device_tools
