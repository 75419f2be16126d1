#pragma once
// Ending what lending the device left behind: the running invocations, the waiting approvals, the
// tool runtimes of the packages and the owner's claim (the device session); and the device
// services' clean-up (the browser worker, the extension link, the shared screen), bounded in time.
//
// Every limit is measured on the run hosting's clock, so tests move it by hand. A task cut by its
// limit is abandoned where it stands: it owns what it touches and ends on its own.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/computer/capture_grant.hpp"
#include "kovra/runtime/device_tools/operation_context.hpp"

namespace kovra::runtime::device_tools {

// Closing the packages' tool sessions.
inline constexpr std::chrono::seconds kSessionCloseLimit{15};
// The device services' clean-up: the bound of every clean-up of the screen grant.
inline constexpr auto kDeviceClearLimit = computer::capture_grant::kCleanupLimit;

namespace text {
inline constexpr std::string_view kExitCleanupUnconfirmed = "Could not confirm delegated worker cleanup.";
}  // namespace text

// Drops the held profile, then ends the device's sessions; the profile stays dropped on failure.
async::Task<Result<void>> reset_binding(OperationContext context);

// Cancels every running invocation and drops every waiting approval; then, under the device
// session lock, closes the packages within kSessionCloseLimit inside the owner run's process
// clean-up hold and clears the owner. A failed close leaves the owner, the packages and the hold;
// past the limit it fails "device_deadline_elapsed", as a release does.
async::Task<Result<void>> end_sessions(OperationContext context);

// Closes the sessions of every package set in map order; the map is emptied only when all closed.
async::Task<Result<void>> close_sessions(OperationContext context);

// The device services' clean-up for one run, or for everything when `run_id` is none: holds the
// display (and the dedicated browser where no other run keeps the screen), stops the browser
// worker and the extension link, and gives the screen back.
async::Task<Result<void>> cleanup(OperationContext context, std::optional<std::string> run_id);

// `cleanup` within kDeviceClearLimit; past it "Device cleanup is unconfirmed" (the screen grant's
// own clean-ups give the same).
async::Task<Result<void>> clear(OperationContext context, std::optional<std::string> run_id);

// The withdrawal of `device.revoke` after its caller forgot the stored profile: computer use is
// interrupted, the held profile dropped, then the device's sessions (their processes included) and
// the device services are cleaned up within kDeviceClearLimit together ("Device cleanup is
// unconfirmed" past it; the profile stays dropped), and the browser's pending pages are
// forgotten. Answers {"revoked": true}.
async::Task<Result<json::Value>> revoke_device(OperationContext context);

// At the runtime's exit: the device's sessions end within kSessionCloseLimit; false when that
// could not be confirmed (the caller reports it and goes on exiting).
async::Task<bool> close_at_exit(OperationContext context);

}  // namespace kovra::runtime::device_tools
