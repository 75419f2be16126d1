#pragma once
// The checks every synthetic input passes right before it is planned or posted: the permission
// to post events, no secure text input, and screen-sharing evidence that is still current.

#include "kovra/base/result.hpp"
#include "kovra/capture_helper/capture_session.hpp"
#include "kovra/platform/platform.hpp"

namespace kovra::capture_helper {

inline constexpr std::string_view kEventPermissionText =
    "Allow Kovra Capture to control this Mac in Privacy & Security → Accessibility";

// The post-event permission, then secure input.
Result<void> event_gate(platform::Platform& p);
// The current evidence, then `event_gate`.
Result<void> posting_gate(platform::Platform& p, const Flags& flags, const CaptureSession& session);

}  // namespace kovra::capture_helper
