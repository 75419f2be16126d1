#pragma once
// Pointer input: clicks, moves, drags and scrolls at points the runtime picked on a frame. Each
// point is mapped onto the shared display and routed: the window that receives the pointer there
// must be the one the frame's window list showed, with the same windows in front of it, and the
// accessibility element under the point must belong to that window's process. Dispatch routes
// again and posts only when every target is unchanged.

#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/capture_helper/capture_session.hpp"
#include "kovra/capture_helper/frame_pin.hpp"
#include "kovra/capture_wire/requests.hpp"
#include "kovra/platform/platform.hpp"

namespace kovra::capture_helper {

// The window record `number` of the current list, checked against the observed list at a point.
Result<WindowServerWindow> window_check(const std::vector<WindowServerWindow>& observed,
                                        const std::vector<WindowServerWindow>& current, std::int32_t number,
                                        platform::PointF at);

Result<PointerPlan> preflight_pointer(platform::Platform& p, const Flags& flags, CaptureSession& session,
                                      const capture_wire::Pointer& pointer, FrameSize frame);

Result<json::Object> dispatch_pointer(platform::Platform& p, const Flags& flags, CaptureSession& session,
                                      const PointerPlan& plan, const capture_wire::Pointer& pointer);

}  // namespace kovra::capture_helper
