#pragma once
// The desktop-protocol service: reads one JSON request per line, admits it through the gates in
// their fixed order (each method's gates are its row in the method table), carries out
// `runtime.init` itself and hands every other admitted request to a task of its own. At the end of
// input it stops what it owns.

#include "kovra/base/async/runtime.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::program {

inline constexpr std::string_view kTooLarge = "Yêu cầu quá lớn.";
inline constexpr std::string_view kUnreadable = "Yêu cầu không hợp lệ.";
inline constexpr std::string_view kNotInitialised = "Runtime chưa sẵn sàng.";
inline constexpr std::string_view kNeedsTerminalRecovery = "Update the client to continue into a new run.";
inline constexpr std::string_view kNeedsRunRecovery = "Client needs run_recovery_v1 to control runs.";

// Serves requests read from `input_fd` until its end (success) or until it cannot be read, or
// holds bytes that are not UTF-8 (failure, after the same orderly shutdown).
Result<void> serve(async::Runtime& runtime, int input_fd);

}  // namespace kovra::runtime::program
