// Input plan comparison.

#include "kovra/capture_helper/input_plan.hpp"

namespace kovra::capture_helper {
namespace {

// Defines when two input plans, and the windows, elements and points inside them, count as the
// same. Each comparison goes field by field down to the rectangles, and coordinates must be
// exactly equal, with no tolerance. A window that moved by a fraction of a point therefore makes a
// different plan.
bool same_rect(const platform::RectF& a, const platform::RectF& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

bool same_routed_point(const RoutedPoint& a, const RoutedPoint& b) {
  return a.at.x == b.at.x && a.at.y == b.at.y && same_routed_target(a.target, b.target);
}

}  // namespace

bool same_focused_element(const FocusedElement& a, const FocusedElement& b) {
  return same_window_identity(a.window, b.window) && a.element == b.element;
}

bool same_window_record(const WindowServerWindow& a, const WindowServerWindow& b) {
  return a.number == b.number && a.owner_pid == b.owner_pid && a.layer == b.layer && a.shareable == b.shareable &&
         same_rect(a.frame, b.frame);
}

bool same_routed_target(const RoutedTarget& a, const RoutedTarget& b) {
  return same_window_record(a.window, b.window) && a.element == b.element && a.ax_window == b.ax_window &&
         same_rect(a.ax_window_frame, b.ax_window_frame) && a.pid == b.pid && a.lifetime == b.lifetime;
}

bool same_plan(const InputPlan& a, const InputPlan& b) {
  // Both variants must hold the same alternative before anything else, since the std::get calls on
  // b below would throw otherwise.
  if (a.index() != b.index()) return false;
  if (const auto* k = std::get_if<KeyPlan>(&a)) {
    const auto& o = std::get<KeyPlan>(b);
    return same_window_identity(k->window, o.window) && k->code == o.code && k->mask == o.mask;
  }
  if (const auto* t = std::get_if<TextPlan>(&a)) {
    const auto& o = std::get<TextPlan>(b);
    return same_focused_element(t->control, o.control) && t->state == o.state && t->chunks == o.chunks;
  }
  const auto& p = std::get<PointerPlan>(a);
  const auto& o = std::get<PointerPlan>(b);
  // A plan with a destination never equals one without; when both lack it, the origin alone
  // decides.
  if (!same_routed_point(p.origin, o.origin) || p.destination.has_value() != o.destination.has_value()) return false;
  return !p.destination || same_routed_point(*p.destination, *o.destination);
}

}  // namespace kovra::capture_helper
