#pragma once
// Running one admitted device invocation: its entry in the state's `running` map, the deadline
// timer that cancels it when its time is up, the wait for the device (the session lock, then the
// resource claims of its tool group), the hand-off to the delegated run, and what a failed native
// computer setup, or a call that its run's release ended unrun, leaves on record.
//
// The execute operation calls `run_invocation` once admission found no row for the id; the answer
// is the `ToolResult` as JSON, or the error the operation fails with.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/device_tools/device_admission.hpp"
#include "kovra/runtime/services/admission_keys.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::device_tools {

struct DeviceToolsState;
struct DeviceToolsProfile;

namespace run_code {
inline constexpr std::string_view kInProgress = "device_invocation_in_progress";
inline constexpr std::string_view kWaitingResource = "waiting_resource";
}  // namespace run_code

// Who holds the device's resources for a cloud run: "cloud:" and the run id.
std::string claim_owner(std::string_view cloud_run_id);

// The resources a call of `group` holds while it runs: the display for the computer, the cloud
// browser profile for the browser, the grant's workspace (or "host") for everything else.
std::vector<services::AdmissionKey> claim_keys(ToolGroup group, const DeviceToolsProfile& profile);

// Runs `request` to its end. `clock` times the deadline and the wait (a manual one in tests);
// none takes the real monotonic clock of the request's executor.
async::Task<Result<json::Value>> run_invocation(std::shared_ptr<services::RuntimeServices> services,
                                                std::shared_ptr<DeviceToolsState> state, AdmittedRequest request,
                                                std::shared_ptr<const async::Clock> clock = nullptr);

}  // namespace kovra::runtime::device_tools
