#pragma once
// What this process keeps of the tools it lends to the person's account: the profile it lends
// under, the cloud run that holds the device and those that gave it back, the invocations in
// flight and the approvals they wait on, the device session lock, the tool packages built for
// delegated runs and the call last dispatched. One per runtime process, made by `runtime.init`.
//
// Lock order where two are held: `released_lock` first, then the database connection, then
// `profile` or `owner`; `owner` before `running` or `approvals`. No plain mutex here is held across
// a wait; `session_lock`, `packages_lock` and `released_lock` may be.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/runtime/services/approval_waiters.hpp"

namespace kovra::runtime::device_tools {

// The lent profile: whose account it serves, the remote host it was configured for, the remote
// session generation it is bound to (0: not bound) and the effective grant, whose `revision` is
// the grant revision the remote side quotes back.
struct DeviceToolsProfile {
  std::string actor;
  std::string host;
  std::uint64_t generation = 0;
  protocol::Permissions grant;

  bool operator==(const DeviceToolsProfile&) const = default;
};

// An invocation between admission and completion.
struct RunningInvocation {
  std::string cloud_run_id;
  async::CancellationToken cancellation;
};

// The browser or desktop call the invocation journal dispatched last; the delegated run empties it
// when its checks end.
struct DispatchedCall {
  std::string invocation_id;
  std::string tool;
  async::CancellationToken cancellation;
};

// The tool package sets of delegated runs, by tool group; defined with the packages.
struct PackageSets;

// How many of the cloud runs that gave the device back are remembered of each kind, those that
// owned the device and those that never did, here and in the database. A place is needed for as
// long as a call of the run may still come and be admitted: until the last of its calls expires.
inline constexpr std::size_t kReleasedRunsKept = 512;

// The cloud runs that gave the device back, in two lists, oldest first, each bounded by
// `kReleasedRunsKept`: the runs that owned the device (the only ones whose calls have run here, and
// whose late calls would take it again) and the others, which the relay may release in any number
// (the account's runs the device never knew among them) and which push out only each other. A
// release moves its run to the newest place of its list; a run that owned the device stays among
// those that did. The database holds the same lists: a release is remembered there first, and
// only then here, so the two never differ.
class ReleasedRuns {
 public:
  // What remembering one release changes.
  struct Change {
    std::string run;
    bool owned = false;                   // its list
    std::vector<std::string> forgotten;   // the oldest of that list, pushed out
    std::optional<std::vector<std::string>> owners;  // the runs that owned the device, when they change
  };
  // What the release of `run` changes; `owns_now`: the run holds the device.
  Change remember(const std::string& run, bool owns_now) const;
  void apply(const Change& change);
  // The runs the database remembers, oldest first, and which of them owned the device.
  void hold(const std::vector<std::string>& runs, const std::vector<std::string>& owners);
  bool contains(const std::string& cloud_run_id) const { return owned_by_run_.contains(cloud_run_id); }
  // Whether the run is remembered among those that owned the device; none when not remembered.
  std::optional<bool> owned(const std::string& cloud_run_id) const;

 private:
  std::deque<std::string> owned_;
  std::deque<std::string> others_;
  std::map<std::string, bool> owned_by_run_;  // every run remembered: whether it owned the device
};

struct DeviceToolsState {
  std::mutex profile_lock;
  std::optional<DeviceToolsProfile> profile;

  // The cloud run that holds the device now, and the runs that gave it back, which never take it
  // again: both are read and changed under `owner_lock`, so a call's run takes the device before
  // its release sees the owner, or never. `released_lock` lets one release at a time change the
  // memory, from the look that decides the change through its write to the database to the change
  // here. `releasing` is the run of that release from its decision on: its calls are refused as
  // released from then, so the run cannot take the device between the decision (which list the
  // run joins) and the change here, and the decision still holds when it is applied.
  std::mutex owner_lock;
  std::optional<std::string> owner;
  ReleasedRuns released;
  std::optional<std::string> releasing;
  async::AsyncMutex released_lock;

  std::mutex running_lock;
  std::map<std::string, RunningInvocation> running;

  // Device approvals waiting for the remote party, by invocation id. Dropping an entry closes its
  // slot, which its waiter reads as no answer.
  std::mutex approvals_lock;
  std::map<std::string, std::shared_ptr<services::AnswerSlot>> approvals;

  // Held by one executing device invocation for its whole run, and by the clean-up.
  async::AsyncMutex session_lock;

  // Guards `packages`, which the packages code makes on first use.
  async::AsyncMutex packages_lock;
  std::shared_ptr<PackageSets> packages;

  std::mutex dispatched_lock;
  std::optional<DispatchedCall> dispatched;

  // One configure at a time; a second one is refused at once, never queued.
  std::atomic<bool> configuring{false};

  // The machine the lent grant is described against (the shell sandbox, the display, the login
  // shell); given by whoever puts the runtime together. The probes may block.
  std::function<tools_common::permissions::Host()> host_probe;
};

// True while the device has an owner.
bool is_busy(DeviceToolsState& state);

// Whether `cloud_run_id` gave the device back, or its release is being remembered.
bool is_released(DeviceToolsState& state, const std::string& cloud_run_id);
// Remembers the runs a previous process saw give the device back, oldest first, and those of them
// that owned the device.
void hold_released(DeviceToolsState& state, const std::vector<std::string>& cloud_run_ids,
                   const std::vector<std::string>& owners);

// Cancels the invocation `id` when it is running; an id that is not changes nothing.
void cancel_invocation(DeviceToolsState& state, const std::string& id);
// Enters the invocation in `running`; false when the id is running already.
bool register_invocation(DeviceToolsState& state, const std::string& id, RunningInvocation entry);

}  // namespace kovra::runtime::device_tools
