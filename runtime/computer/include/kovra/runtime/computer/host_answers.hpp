#pragma once
// The answers of the computer host's `drive`: one driver call carried out on the desktop driver
// and written as the object the client reads (`answer` and the variant's members, then
// `user_input_ms_ago` when the driver knows it, and `knows_targets`).

#include <chrono>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/runtime/protocol/computer_host.hpp"
#include "kovra/tools_common/surface_driver.hpp"

namespace kovra::runtime::computer {

inline constexpr std::string_view kAccessibilityMissingReason =
    "Accessibility is not available: Accessibility is not granted to this application. Allow it in System "
    "Settings, Privacy & Security, Accessibility.";

// Carries out `call` on `driver`. A failed observe, windows, perform, appears or enters_password is
// the `failed` answer with the driver's error, never a failure of the request.
async::Task<json::Value> answer_call(tools_common::surface::SurfaceDriver& driver,
                                     protocol::computer_host::Call call);

// What every call answers while this program may not control the computer.
json::Value untrusted_answer();

// Whole milliseconds from `then` to `now`, 0 when `then` lies ahead.
std::uint64_t ms_since(std::chrono::steady_clock::time_point then, std::chrono::steady_clock::time_point now);

}  // namespace kovra::runtime::computer
