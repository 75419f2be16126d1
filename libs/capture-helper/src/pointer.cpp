// Pointer input.

#include "kovra/capture_helper/pointer.hpp"

#include <cmath>

#include "kovra/capture_helper/failure.hpp"
#include "kovra/capture_helper/input_gates.hpp"

namespace kovra::capture_helper {
namespace {

using capture_wire::PointerKind;
using platform::MouseEvent;
using platform::MouseEventType;
using platform::PointF;

// Turns a pointer request given in frame coordinates into mouse or scroll events on the display,
// and posts them only if the points still reach the window that was observed. preflight_pointer
// converts and routes the points into a PointerPlan; dispatch_pointer takes that plan, routes its
// points afresh, compares and then posts. Both use route_point, where mouse routing, the window
// lists and Accessibility must agree on the receiver. The observed list comes from the session's
// pinned capture, and without one no point can be matched.
Error target_changed(std::string reason) { return rejected("macos_pointer_target_changed", std::move(reason)); }
// Used where no usable receiver can be established at a point, while target_changed reports a
// receiver that differs from what was expected.
Error target_unavailable(std::string reason) { return rejected("macos_pointer_target_unavailable", std::move(reason)); }

// The right and bottom edges are outside: with x 0 and width 100, 99.5 is in and 100 is not. A
// point on the line between two adjoining frames thus belongs to one of them.
bool contains_point(const platform::RectF& r, PointF at) {
  return at.x >= r.x && at.x < r.x + r.width && at.y >= r.y && at.y < r.y + r.height;
}

// A point of the frame on the shared display.
Result<PointF> to_display(const Scope& scope, const capture_wire::FramePoint& point, FrameSize frame) {
  // Zero sizes are refused before the division below, and NaN or infinity before the comparisons.
  // In a frame 1920 wide, x may be 1919 but not 1920.
  if (frame.width == 0 || frame.height == 0 || !std::isfinite(point.x) || !std::isfinite(point.y) || point.x < 0 ||
      point.y < 0 || point.x >= frame.width || point.y >= frame.height) {
    return plain_failure("Pointer coordinates are outside the confirmed capture");
  }
  // Scales by display size over frame size and adds the display's origin. With bounds starting at
  // x 100 and 960 wide, and a frame 1920 wide, x 480 becomes 100 + 480 * 960 / 1920 = 340.
  return PointF{scope.bounds.x + point.x * scope.bounds.width / frame.width,
                scope.bounds.y + point.y * scope.bounds.height / frame.height};
}

// The records in front of the window `number` that hold the point, front first.
std::vector<WindowServerWindow> in_front_at(const std::vector<WindowServerWindow>& list, std::int32_t number,
                                            PointF at) {
  std::vector<WindowServerWindow> out;
  for (const auto& w : list) {
    // The list runs from front to back, so what follows the window lies behind it. Without the
    // window in the list the whole list would be scanned; window_check makes sure first that it is
    // there.
    if (w.number == number) break;
    if (contains_point(w.frame, at)) out.push_back(w);
  }
  return out;
}

// The result points into the list, so the list must outlive it; null means no window has that
// number.
const WindowServerWindow* find_window(const std::vector<WindowServerWindow>& list, std::int32_t number) {
  for (const auto& w : list) {
    if (w.number == number) return &w;
  }
  return nullptr;
}

// The accessibility element under a point, with its window, the window's frame and its process.
Result<RoutedTarget> accessibility_target(platform::Platform& p, const WindowServerWindow& window, PointF at) {
  AxRef element;
  // The question goes to the process that owns the window. An empty element is a failure even if
  // the call reports success.
  if (p.ax.element_at(window.owner_pid, at, element) != platform::ax_error::success || element.empty()) {
    return plain_failure("No pointer target");
  }
  // Read from the element and not assumed to be the window's owner; route_point compares the two.
  const auto pid = element_pid(p.ax, element);
  if (!pid) return plain_failure("Could not identify the pointer target process");
  const auto ax_window = element_attribute(p.ax, element, "AXWindow");
  if (!ax_window) return plain_failure("The pointer target does not belong to a verified window");
  const auto frame = element_frame(p.ax, *ax_window);
  if (!frame) return plain_failure("The pointer target has no window bounds");
  // window_check tests the window server's frame; this tests the frame Accessibility reports,
  // which must hold the point as well.
  if (!contains_point(*frame, at)) return plain_failure("The pointer target lies outside its verified window");
  KOVRA_TRY(const auto lifetime, p.processes.start_time(*pid));
  return RoutedTarget{window, element, *ax_window, *frame, *pid, lifetime};
}

// Finds who would receive input at a point. The window is matched to the observation before
// Accessibility is asked, so the lookup concerns a window already known to be unchanged.
Result<RoutedTarget> route_point(platform::Platform& p, const std::vector<WindowServerWindow>& observed,
                                 const std::vector<WindowServerWindow>& current, PointF at) {
  const auto number = p.input.window_at(at);
  if (!number || *number <= 0) {
    return target_unavailable("AppKit could not identify a window that receives mouse input at this point");
  }
  KOVRA_TRY(const auto window, window_check(observed, current, static_cast<std::int32_t>(*number), at));
  KOVRA_TRY(auto target, accessibility_target(p, window, at));
  // If the two sources name different processes, it is unclear who would get the event, so the
  // point is refused.
  if (window.owner_pid != target.pid) {
    return target_unavailable("Mouse routing (window " + std::to_string(window.number) + ", process " +
                              std::to_string(window.owner_pid) + ") disagrees with Accessibility (process " +
                              std::to_string(target.pid) + ")");
  }
  return target;
}

// Tests seven points between the ends of a drag; the ends themselves are routed separately. From x
// 0 to x 800 these are 100, 200 and so on to 700, the same places where mouse_events puts its
// intermediate drags.
Result<void> verify_drag_path(platform::Platform& p, const PointerPlan& plan,
                              const std::vector<WindowServerWindow>& observed,
                              const std::vector<WindowServerWindow>& current) {
  // A plan without a destination has no path, so other pointer kinds pass.
  if (!plan.destination) return {};
  const PointF from = plan.origin.at;
  const PointF to = plan.destination->at;
  for (int k = 1; k <= 7; ++k) {
    const PointF at{from.x + (to.x - from.x) * k / 8, from.y + (to.y - from.y) * k / 8};
    const auto number = p.input.window_at(at);
    if (!number || *number <= 0) {
      return target_unavailable("AppKit could not identify a window that receives mouse input at this point");
    }
    KOVRA_TRY(const auto window, window_check(observed, current, static_cast<std::int32_t>(*number), at));
    // window_check alone would accept another unchanged window here, so the point must also belong
    // to the window where the drag starts.
    if (window.number != plan.origin.target.window.number ||
        !same_window_record(window, plan.origin.target.window)) {
      return target_changed("A drag point routes to a different window");
    }
  }
  return {};
}

const std::vector<WindowServerWindow>& observed_windows(const CaptureSession& session) {
  // Static, so the returned reference stays valid after the call. With this empty list
  // window_check finds no earlier record and refuses.
  static const std::vector<WindowServerWindow> none;
  return session.pinned ? session.pinned->windows : none;
}

// Builds the whole sequence before anything is posted. The two numbers in each event are the
// button, 1 for right, and the click count.
Result<std::vector<MouseEvent>> mouse_events(const PointerPlan& plan, std::string_view name) {
  const PointF o = plan.origin.at;
  const auto kind = capture_wire::pointer_kind(name);
  if (!kind) return plain_failure("Unsupported pointer action");
  switch (*kind) {
    case PointerKind::move:
      return std::vector<MouseEvent>{{MouseEventType::moved, 0, 0, o}};
    case PointerKind::click:
      return std::vector<MouseEvent>{{MouseEventType::left_down, 0, 1, o}, {MouseEventType::left_up, 0, 1, o}};
    case PointerKind::double_click:
      // The second pair carries click count 2, which marks it as the second half of a double click
      // and not another single click.
      return std::vector<MouseEvent>{{MouseEventType::left_down, 0, 1, o},
                                     {MouseEventType::left_up, 0, 1, o},
                                     {MouseEventType::left_down, 0, 2, o},
                                     {MouseEventType::left_up, 0, 2, o}};
    case PointerKind::right_click:
      return std::vector<MouseEvent>{{MouseEventType::right_down, 1, 1, o}, {MouseEventType::right_up, 1, 1, o}};
    case PointerKind::drag: {
      if (!plan.destination) return plain_failure("Missing drag destination");
      const PointF d = plan.destination->at;
      std::vector<MouseEvent> events{{MouseEventType::left_down, 0, 1, o}};
      // Steps by eighths: a drag from x 0 to x 80 goes through 10, 20 and so on to 70, and the two
      // events after the loop finish at 80.
      for (int k = 1; k <= 7; ++k) {
        const double f = k * 0.125;
        events.push_back({MouseEventType::left_dragged, 0, 1, PointF{o.x + (d.x - o.x) * f, o.y + (d.y - o.y) * f}});
      }
      // Uses the destination itself, not a computed eighth step, so the drag ends exactly on the
      // point that was routed.
      events.push_back({MouseEventType::left_dragged, 0, 1, d});
      events.push_back({MouseEventType::left_up, 0, 1, d});
      return events;
    }
    case PointerKind::scroll:
      // Empty but not an error: dispatch_pointer sends a scroll by a call of its own.
      return std::vector<MouseEvent>{};
  }
  return plain_failure("Unsupported pointer action");
}

}  // namespace

// Accepts a window only if it is in both lists with an equal record, still holds the point, and
// has the same windows above it there. If a menu has opened over the point, the count in front
// goes from 0 to 1 and the point is refused; a new window elsewhere does not matter.
Result<WindowServerWindow> window_check(const std::vector<WindowServerWindow>& observed,
                                        const std::vector<WindowServerWindow>& current, std::int32_t number,
                                        PointF at) {
  const auto* now = find_window(current, number);
  const auto* then = find_window(observed, number);
  if (now == nullptr || then == nullptr) {
    return target_changed("The receiving window could not be matched to the observation");
  }
  if (!now->shareable) return target_unavailable("The receiving window is excluded from window sharing");
  const auto before = in_front_at(observed, number, at);
  const auto after = in_front_at(current, number, at);
  bool same_front = before.size() == after.size();
  // Sizes are compared first, so the index is valid in both lists; the loop ends at the first
  // difference.
  for (std::size_t i = 0; same_front && i < before.size(); ++i) same_front = same_window_record(before[i], after[i]);
  if (!same_window_record(*now, *then) || !contains_point(now->frame, at) || !same_front) {
    return target_changed("The receiving window or overlapping windows changed since the observation");
  }
  return *now;
}

// Posts nothing. The plan it returns holds display points and the receiver found at each, for
// dispatch_pointer to compare with later.
Result<PointerPlan> preflight_pointer(platform::Platform& p, const Flags&, CaptureSession& session,
                                      const capture_wire::Pointer& pointer, FrameSize frame) {
  KOVRA_TRY_VOID(event_gate(p));
  KOVRA_TRY(const auto current, window_server_windows(p.windows));
  const auto& observed = observed_windows(session);
  KOVRA_TRY(const auto origin_at, to_display(*session.scope, pointer.origin.point, frame));
  KOVRA_TRY(auto origin, route_point(p, observed, current, origin_at));
  if (pointer.window) {
    // A request may name the window it means. Its id must then belong to the last window or to one
    // of the observed windows, with the same process, start time and accessibility window as the
    // point reached.
    bool named = session.last_window && session.last_window->second == *pointer.window &&
                 session.last_window->first.pid == origin.pid &&
                 session.last_window->first.lifetime == origin.lifetime &&
                 session.last_window->first.window == origin.ax_window;
    for (const auto& w : session.observed_windows) {
      named = named || (w.id == *pointer.window && w.record.owner_pid == origin.pid && w.lifetime == origin.lifetime &&
                        w.element == origin.ax_window);
    }
    if (!named) return target_changed("The point does not route to the explicitly named window");
  }
  // origin is moved from here, so the code below reads it through the plan.
  PointerPlan plan{RoutedPoint{origin_at, std::move(origin)}, std::nullopt};
  if (pointer.destination) {
    KOVRA_TRY(const auto to_at, to_display(*session.scope, pointer.destination->point, frame));
    KOVRA_TRY(auto to, route_point(p, observed, current, to_at));
    const auto& from = plan.origin.target;
    // Window record, accessibility window, process and frame must be equal at both ends. The
    // element is left out on purpose of the comparison's scope: a drag may run from one control to
    // another in the same window.
    if (!same_window_record(to.window, from.window) || to.ax_window != from.ax_window || to.pid != from.pid ||
        to.lifetime != from.lifetime || to.ax_window_frame.x != from.ax_window_frame.x ||
        to.ax_window_frame.y != from.ax_window_frame.y || to.ax_window_frame.width != from.ax_window_frame.width ||
        to.ax_window_frame.height != from.ax_window_frame.height) {
      return target_changed("Drag endpoints must be inside the same window");
    }
    plan.destination = RoutedPoint{to_at, std::move(to)};
  }
  KOVRA_TRY_VOID(verify_drag_path(p, plan, observed, current));
  return plan;
}

// Repeats the routing of the preflight, since windows can move between the two calls, and posts
// only after the last check has passed.
Result<json::Object> dispatch_pointer(platform::Platform& p, const Flags& flags, CaptureSession& session,
                                      const PointerPlan& plan, const capture_wire::Pointer& pointer) {
  if (!p.input.event_source()) return plain_failure("Could not allocate a Quartz event source");
  // Built first, so an unknown kind or a drag without a destination fails before any routing is
  // done.
  KOVRA_TRY(const auto events, mouse_events(plan, pointer.kind));
  const bool scroll = pointer.kind == "scroll";
  if (scroll && !pointer.scroll) return plain_failure("Missing scroll distance");
  KOVRA_TRY(const auto current, window_server_windows(p.windows));
  const auto& observed = observed_windows(session);
  KOVRA_TRY(const auto origin, route_point(p, observed, current, plan.origin.at));
  // The point may now reach a window that is valid in itself but not the target the plan was made
  // for, so both must match.
  if (!same_routed_target(origin, plan.origin.target)) {
    return target_changed("The receiving window or Accessibility target changed before input");
  }
  if (plan.destination) {
    KOVRA_TRY(const auto to, route_point(p, observed, current, plan.destination->at));
    if (!same_routed_target(to, plan.destination->target)) {
      return target_changed("The receiving window or Accessibility target changed before input");
    }
  }
  KOVRA_TRY_VOID(verify_drag_path(p, plan, observed, current));
  KOVRA_TRY_VOID(verify_frame(p, flags, session, pointer));
  // Asked again although the preflight asked too, because the answer may have changed since then.
  KOVRA_TRY_VOID(event_gate(p));
  // A button held by hand would mix with the posted events, for instance by turning a move into a
  // drag.
  if (p.input.button_held()) return plain_failure("A physical mouse button is held");
  // A scroll is posted with the target's process id. Mouse events carry only their points, so the
  // routing checks above are what tie them to the window.
  if (scroll) {
    KOVRA_TRY_VOID(p.input.post_scroll(plan.origin.at, *pointer.scroll, plan.origin.target.pid));
  } else {
    KOVRA_TRY_VOID(p.input.post_mouse(events));
  }
  const auto& w = plan.origin.target.window;
  // "submitted" and "verified" false go together: the events were handed over, but their effect
  // was not looked at. The two process ids are equal, as route_point refuses a target where they
  // differ.
  return json::Object{{"dispatch", "submitted"},
                      {"executed", true},
                      {"pointer_target", json::Object{{"ax_pid", plan.origin.target.pid},
                                                      {"frame_id", pointer.frame},
                                                      {"pid", w.owner_pid},
                                                      {"window_id", w.number}}},
                      {"verified", false}};
}

}  // namespace kovra::capture_helper
