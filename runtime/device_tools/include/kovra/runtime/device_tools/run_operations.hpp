#pragma once
// `device.tools.cancel`, `device.tools.approve` and `device.tools.release`: what the remote side
// does to invocations that run, wait for approval, or to the cloud run that holds the device.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/device_tools/operation_context.hpp"

namespace kovra::runtime::device_tools {

namespace run_code {
inline constexpr std::string_view kApprovalChanged = "device_approval_changed";
inline constexpr std::string_view kGrantChanged = "device_grant_changed";
inline constexpr std::string_view kDeadlineElapsed = "device_deadline_elapsed";
inline constexpr std::string_view kDeadlineElapsedText = "deadline has elapsed";
}  // namespace run_code

// How long a release waits for the cloud run's sessions to close.
inline constexpr auto kReleaseCloseLimit = std::chrono::seconds(15);

// Cancels the invocation's token when it runs; {"cancel_requested": true} in every case.
async::Task<Result<json::Value>> cancel(OperationContext context, json::Value params);
// Answers the approval an accepted invocation waits on, when the decision still matches the call
// and the grant: {"resolved": true}, also when nothing waited.
async::Task<Result<json::Value>> approve(OperationContext context, json::Value params);
// Gives the device back for its owning cloud run: {"released": true}, or false when that run did
// not own it. Either way the run is remembered as released, with the device's journal, and none
// of its calls takes the device again.
async::Task<Result<json::Value>> release(OperationContext context, json::Value params);

// Keeps `cloud_run_id`, a released run whose call came to the device all the same (and was
// refused), among the runs that owned the device: more of its calls may be on their way, and a
// late one must not take the device once the releases of runs the device never knew pushed the run
// out. Changes nothing for a run not remembered as released, or remembered as an owner already.
async::Task<Result<void>> keep_among_owners(OperationContext context, std::string cloud_run_id);

// The release itself, its close bound timed on `clock` (a manual one in tests).
async::Task<Result<bool>> release_device(OperationContext context, std::string cloud_run_id,
                                         std::shared_ptr<const async::Clock> clock);

}  // namespace kovra::runtime::device_tools
