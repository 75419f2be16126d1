#pragma once
// Ending what lending the device left behind: the running invocations, the waiting approvals, the
// tool runtimes of the packages and the owner's claim; and the device services' clean-up, bounded
// in time.

#include <optional>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/device_tools/operation_context.hpp"

namespace kovra::runtime::device_tools {

// Drops the held profile, then ends the device's sessions; the profile stays dropped on failure.
async::Task<Result<void>> reset_binding(OperationContext context);
// Cancels, closes and forgets what the device's lending started, under the device session lock.
async::Task<Result<void>> end_sessions(OperationContext context);
// Closes the sessions of every package set (caller holds `packages_lock`).
async::Task<Result<void>> close_sessions(OperationContext context);
// The device services' clean-up for one run, or all when `run_id` is none.
async::Task<Result<void>> cleanup(OperationContext context, std::optional<std::string> run_id);
// `cleanup` within its time limit; past it "Device cleanup is unconfirmed".
async::Task<Result<void>> clear(OperationContext context, std::optional<std::string> run_id);
// What a cloud run that gave the device back leaves: its processes and sessions.
async::Task<Result<void>> end_cloud_run(OperationContext context, std::string cloud_run_id);

}  // namespace kovra::runtime::device_tools
