// The busy check of the device and the registration and cancel of running invocations.

#include "kovra/runtime/device_tools/device_tools_state.hpp"

#include <algorithm>

namespace kovra::runtime::device_tools {

bool is_busy(DeviceToolsState& state) {
  std::lock_guard guard(state.owner_lock);
  return state.owner.has_value();
}

void cancel_invocation(DeviceToolsState& state, const std::string& id) {
  std::lock_guard guard(state.running_lock);
  if (const auto it = state.running.find(id); it != state.running.end()) {
    it->second.cancellation.cancel();
    return;
  }
  auto& early = state.early_cancels;
  if (std::find(early.begin(), early.end(), id) != early.end()) return;
  early.push_back(id);
  if (early.size() > kEarlyCancels) early.pop_front();
}

bool register_invocation(DeviceToolsState& state, const std::string& id, RunningInvocation entry) {
  std::lock_guard guard(state.running_lock);
  if (!state.running.emplace(id, entry).second) return false;
  auto& early = state.early_cancels;
  if (const auto it = std::find(early.begin(), early.end(), id); it != early.end()) {
    early.erase(it);
    entry.cancellation.cancel();
  }
  return true;
}

}  // namespace kovra::runtime::device_tools
