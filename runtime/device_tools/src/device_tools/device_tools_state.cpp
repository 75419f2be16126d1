// The busy check of the device, the runs that gave it back, and the registration and cancel of
// running invocations.

#include "kovra/runtime/device_tools/device_tools_state.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace kovra::runtime::device_tools {
namespace {

void drop(std::deque<std::string>& list, const std::string& run) {
  const auto at = std::find(list.begin(), list.end(), run);
  if (at != list.end()) list.erase(at);
}

}  // namespace

ReleasedRuns::Change ReleasedRuns::remember(const std::string& run, bool owns_now) const {
  Change change;
  change.run = run;
  const auto known = owned_by_run_.find(run);
  const bool remembered = known != owned_by_run_.end();
  const bool was_owner = remembered && known->second;
  change.owned = owns_now || was_owner;
  const auto& list = change.owned ? owned_ : others_;
  // The oldest of the list make room for the run; a place it has there already does not count.
  std::size_t kept = list.size() - (remembered && was_owner == change.owned ? 1 : 0);
  for (auto oldest = list.begin(); kept >= kReleasedRunsKept && oldest != list.end(); ++oldest) {
    if (*oldest == run) continue;
    change.forgotten.push_back(*oldest);
    --kept;
  }
  if (change.owned && (!was_owner || !change.forgotten.empty())) {
    std::vector<std::string> owners;
    const auto& gone = change.forgotten;
    for (const auto& owner : owned_) {
      if (owner != run && std::find(gone.begin(), gone.end(), owner) == gone.end()) owners.push_back(owner);
    }
    owners.push_back(run);
    change.owners = std::move(owners);
  }
  return change;
}

void ReleasedRuns::apply(const Change& change) {
  drop(owned_, change.run);
  drop(others_, change.run);
  for (const auto& run : change.forgotten) {
    drop(change.owned ? owned_ : others_, run);
    owned_by_run_.erase(run);
  }
  (change.owned ? owned_ : others_).push_back(change.run);
  owned_by_run_[change.run] = change.owned;
}

std::optional<bool> ReleasedRuns::owned(const std::string& cloud_run_id) const {
  const auto known = owned_by_run_.find(cloud_run_id);
  if (known == owned_by_run_.end()) return std::nullopt;
  return known->second;
}

void ReleasedRuns::hold(const std::vector<std::string>& runs, const std::vector<std::string>& owners) {
  const std::set<std::string> owned(owners.begin(), owners.end());
  for (const auto& run : runs) {
    Change change;
    change.run = run;
    change.owned = owned.contains(run);
    apply(change);
  }
}

bool is_busy(DeviceToolsState& state) {
  std::lock_guard guard(state.owner_lock);
  return state.owner.has_value();
}

bool is_released(DeviceToolsState& state, const std::string& cloud_run_id) {
  std::lock_guard guard(state.owner_lock);
  return state.released.contains(cloud_run_id) || state.releasing == cloud_run_id;
}

void hold_released(DeviceToolsState& state, const std::vector<std::string>& cloud_run_ids,
                   const std::vector<std::string>& owners) {
  std::lock_guard guard(state.owner_lock);
  state.released.hold(cloud_run_ids, owners);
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
