// The busy check of the device, the runs that gave it back, and the registration and cancel of
// running invocations.

#include "kovra/runtime/device_tools/device_tools_state.hpp"

#include <utility>

namespace kovra::runtime::device_tools {

void ReleasedRuns::add(const std::string& cloud_run_id) {
  if (!members_.insert(cloud_run_id).second) return;
  order_.push_back(cloud_run_id);
  if (order_.size() <= kReleasedRunsKept) return;
  members_.erase(order_.front());
  order_.pop_front();
}

bool is_busy(DeviceToolsState& state) {
  std::lock_guard guard(state.owner_lock);
  return state.owner.has_value();
}

bool is_released(DeviceToolsState& state, const std::string& cloud_run_id) {
  std::lock_guard guard(state.owner_lock);
  return state.released.contains(cloud_run_id);
}

void hold_released(DeviceToolsState& state, const std::vector<std::string>& cloud_run_ids) {
  std::lock_guard guard(state.owner_lock);
  for (const auto& run : cloud_run_ids) state.released.add(run);
}

void cancel_invocation(DeviceToolsState& state, const std::string& id) {
  std::lock_guard guard(state.running_lock);
  if (const auto it = state.running.find(id); it != state.running.end()) it->second.cancellation.cancel();
}

bool register_invocation(DeviceToolsState& state, const std::string& id, RunningInvocation entry) {
  std::lock_guard guard(state.running_lock);
  return state.running.emplace(id, std::move(entry)).second;
}

}  // namespace kovra::runtime::device_tools
