// Input preflight and dispatch.

#include "kovra/capture_helper/input.hpp"

#include "kovra/capture_helper/failure.hpp"
#include "kovra/capture_helper/frame_pin.hpp"
#include "kovra/capture_helper/keyboard.hpp"
#include "kovra/capture_helper/pointer.hpp"

namespace kovra::capture_helper {
namespace {

// Runs input in two calls: a preflight that checks the request and stores a plan in the session,
// then a dispatch that consumes that plan and posts the events. handle_input routes both and turns
// errors into JSON. A dispatch must carry a request that serialises to the same bytes as its
// preflight. Pointer plans go on after a renewed frame check, while keyboard plans are computed
// afresh and compared with the stored one.
const capture_wire::Pointer* pointer_of(const capture_wire::Request& r) {
  const auto* p = std::get_if<capture_wire::input::PointerInput>(&r.value);
  return p != nullptr ? &p->pointer : nullptr;
}

// An id that does not match leaves the earlier pin in place, so the session may still hold a frame
// from a previous request.
void pin_exported_frame(CaptureSession& session, const capture_wire::Pointer& pointer) {
  const auto& exported = session.latest_exported;
  if (exported && exported->frame && exported->frame->frame_id == pointer.frame) session.pinned = exported;
}

Result<InputPlan> preflight(platform::Platform& p, const Flags& flags, CaptureSession& session,
                            const capture_wire::Request& request) {
  KOVRA_TRY_VOID(current_evidence(session, p.clock, flags));
  const auto* pointer = pointer_of(request);
  if (pointer == nullptr) return preflight_keyboard(p, flags, session, request);
  KOVRA_TRY(const auto size, verify_frame(p, flags, session, *pointer));
  KOVRA_TRY(auto plan, preflight_pointer(p, flags, session, *pointer, size));
  return InputPlan{std::move(plan)};
}

// What the pixels under the pointer's regions did between the pinned frame and the live one;
// none when the live frame cannot be compared.
std::optional<json::Object> pointer_observation(CaptureSession& session, const capture_wire::Pointer& pointer) {
  std::shared_ptr<const Frame> latest;
  {
    // The lock covers just the pointer copy. The shared_ptr keeps this frame alive while its
    // pixels are compared, even if a newer one replaces it in the state.
    std::lock_guard lock(session.state->mu);
    latest = session.state->latest;
  }
  const auto& pinned = *session.pinned->frame;
  if (!latest || !latest->full_content || latest->width != pinned.width || latest->height != pinned.height) {
    return std::nullopt;
  }
  auto unchanged = [&](const capture_wire::FrameRegion& region) {
    return region_unchanged(pinned.pixels, latest->pixels, pinned.width, pinned.height, region);
  };
  // Without a destination the field is JSON null, so a click cannot be mistaken for a drag whose
  // destination changed, which gives false.
  return json::Object{{"coordinate_space", "source_pixels"},
                      {"destination_region_unchanged",
                       pointer.destination ? json::Value(unchanged(pointer.destination->region)) : json::Value()},
                      {"target_region_unchanged", unchanged(pointer.origin.region)}};
}

Result<json::Object> dispatch_pointer_input(platform::Platform& p, const Flags& flags, CaptureSession& session,
                                            const PointerPlan& plan, const capture_wire::Pointer& pointer) {
  KOVRA_TRY_VOID(verify_frame(p, flags, session, pointer));
  if (!session.pinned) return plain_failure("Missing pointer observation");
  // Compared before posting, because the input itself may alter the pixels and the result would
  // then describe its effect instead of the screen it was aimed at.
  auto observation = pointer_observation(session, pointer);
  KOVRA_TRY(auto result, dispatch_pointer(p, flags, session, plan, pointer));
  session.last_pointer_input = p.clock.now();
  if (observation) result["pointer_observation"] = std::move(*observation);
  return result;
}

Result<json::Object> dispatch(platform::Platform& p, const Flags& flags, CaptureSession& session,
                              const capture_wire::Request& request, const std::string& bytes) {
  // Taking the plan out first makes it single use: a mismatch or a later failure also spends it,
  // and a second dispatch needs a new preflight.
  auto stored = std::exchange(session.preflight, std::nullopt);
  if (!stored || stored->request_bytes != bytes) return plain_failure("Input does not match its preflight");
  const auto* pointer = pointer_of(request);
  if (std::holds_alternative<PointerPlan>(stored->plan)) {
    if (pointer == nullptr) return plain_failure("Input type changed after preflight");
    return dispatch_pointer_input(p, flags, session, std::get<PointerPlan>(stored->plan), *pointer);
  }
  KOVRA_TRY(const auto fresh, preflight_keyboard(p, flags, session, request));
  // If, say, the caret moved from 4 to 5 since preflight, the two text plans differ in state and
  // nothing is posted.
  if (!same_plan(fresh, stored->plan)) return plain_failure("Focus, layout or selection changed before input");
  return dispatch_keyboard(p, flags, session, stored->plan, request);
}

}  // namespace

json::Object rejection_result(const Error& failure) {
  json::Object out{{"error", failure_text(failure)},
                   {"executed", false},
                   {"outcome", "rejected"},
                   {"status", "rejected"}};
  if (has_wire_code(failure)) out["code"] = failure.code;
  return out;
}

json::Object handle_input(platform::Platform& p, const Flags& flags, CaptureSession& session,
                          const capture_wire::Request& request, bool is_dispatch) {
  const std::string bytes = capture_wire::request_bytes(request);
  if (is_dispatch) {
    auto result = dispatch(p, flags, session, request, bytes);
    return result ? std::move(result).value() : rejection_result(result.error());
  }
  // Clearing first means a refused preflight leaves no older plan behind for a dispatch to pick
  // up.
  session.preflight.reset();
  if (const auto* pointer = pointer_of(request)) pin_exported_frame(session, *pointer);
  auto plan = preflight(p, flags, session, request);
  if (!plan) return rejection_result(plan.error());
  session.preflight = InputPreflight{bytes, std::move(plan).value()};
  return json::Object{{"ready", true}};
}

}  // namespace kovra::capture_helper
