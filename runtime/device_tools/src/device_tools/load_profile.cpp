// The start-up load of the lent profile and of the runs that gave the device back.

#include "kovra/runtime/device_tools/load_profile.hpp"

#include "kovra/base/uuid.hpp"
#include "kovra/runtime/device_tools/device_records.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/store/device_invocations.hpp"
#include "kovra/runtime/store/device_profile_rows.hpp"

namespace kovra::runtime::device_tools {

Result<DeviceToolsProfile> check_stored_profile(std::string_view text, const std::optional<std::string>& account) {
  KOVRA_TRY(auto profile, read_profile(text));
  if (!account || profile.actor != *account) return Error::coded(kIdentityChanged);
  KOVRA_TRY_VOID(profile.grant.validate());
  if (!uuid::reads_as_uuid(profile.host)) return Error::coded(kProfileInvalid);
  return profile;
}

Result<void> load_profile(store::Store::Locked& store, DeviceToolsState& state) {
  auto& db = store.connection();
  KOVRA_TRY(const auto text, store::device_profile::stored_profile(db));
  if (!text) return ok();
  KOVRA_TRY(const auto account, store::device_profile::remote_account(db));
  auto profile = check_stored_profile(*text, account);
  if (!profile) {
    // The code only: the grant and the account are the person's.
    logging::event(logging::Level::warn,
                   json::Object{{"event", "device_profile_not_loaded"}, {"code", profile.error().code}});
    return ok();
  }
  std::lock_guard guard(state.profile_lock);
  state.profile = std::move(*profile);
  return ok();
}

Result<void> load_released_runs(store::Store::Locked& store, DeviceToolsState& state) {
  auto& db = store.connection();
  KOVRA_TRY(const auto runs, store::device_invocations::released_runs(db, 2 * kReleasedRunsKept));
  KOVRA_TRY(const auto owners, store::device_invocations::released_owners(db));
  // Every run stays remembered; only which of them owned the device is lost.
  if (!owners) logging::event(logging::Level::warn, json::Object{{"event", "device_released_owners_unreadable"}});
  hold_released(state, runs, owners.value_or(std::vector<std::string>()));
  return ok();
}

}  // namespace kovra::runtime::device_tools
