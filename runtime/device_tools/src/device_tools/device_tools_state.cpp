// The busy check of the device.

#include "kovra/runtime/device_tools/device_tools_state.hpp"

namespace kovra::runtime::device_tools {

bool is_busy(DeviceToolsState& state) {
  std::lock_guard guard(state.owner_lock);
  return state.owner.has_value();
}

}  // namespace kovra::runtime::device_tools
