#pragma once
// Bringing the stored profile back at start-up, after the account binding. A stored profile that no
// longer fits (no or another account, a grant the current checks refuse, a host that is no UUID,
// text that does not read) must not wedge every start: it is reported in one warning log line with
// its code and left in place for the next configure or revoke to replace, and the device starts
// not lent. Only a database failure fails the start.

#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/runtime/device_tools/device_tools_state.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::device_tools {

inline constexpr std::string_view kIdentityChanged = "device_profile_identity_changed";
inline constexpr std::string_view kProfileInvalid = "device_profile_invalid";

// The profile the stored row holds for the bound account, or the failure that keeps it out.
Result<DeviceToolsProfile> check_stored_profile(std::string_view text, const std::optional<std::string>& account);

// Inside a job: holds the stored profile in `state` when it loads.
Result<void> load_profile(store::Store::Locked& store, DeviceToolsState& state);
// Inside a job: the cloud runs an earlier process saw give the device back stay released.
Result<void> load_released_runs(store::Store::Locked& store, DeviceToolsState& state);

}  // namespace kovra::runtime::device_tools
