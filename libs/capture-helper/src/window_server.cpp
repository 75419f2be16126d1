// Reading the window server's list.

#include "kovra/capture_helper/window_server.hpp"

#include <cmath>
#include <limits>

#include "kovra/capture_helper/failure.hpp"

namespace kovra::capture_helper {
namespace {

// Turns the window server's loosely typed list into checked records and supplies the frame
// containment test. `window_server_windows` parses entry by entry through the helpers for numbers
// and bounds, and a single unusable entry fails the whole list. Callers therefore never work from
// a list with windows silently left out.
std::optional<std::int32_t> number_i32(const json::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) {
    const auto n = v->get_int64();
    // A value out of range counts as absent instead of wrapping to some other number.
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  if (v->is_uint64()) {
    const auto n = v->get_uint64();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  if (v->is_double() && std::isfinite(v->get_double())) return static_cast<std::int32_t>(v->get_double());
  return std::nullopt;
}

std::optional<double> number_f64(const json::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

// All four parts are needed; a rectangle with one missing is refused rather than filled with zero.
std::optional<platform::RectF> bounds_of(const json::Object& o) {
  const auto* v = o.if_contains("kCGWindowBounds");
  if (v == nullptr || !v->is_object()) return std::nullopt;
  const auto& b = v->get_object();
  auto x = number_f64(b, "X"), y = number_f64(b, "Y"), w = number_f64(b, "Width"), h = number_f64(b, "Height");
  if (!x || !y || !w || !h) return std::nullopt;
  return platform::RectF{*x, *y, *w, *h};
}

}  // namespace

std::optional<WindowServerWindow> parse_window_info(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto& o = entry.get_object();
  auto number = number_i32(o, "kCGWindowNumber");
  auto pid = number_i32(o, "kCGWindowOwnerPID");
  auto layer = number_i32(o, "kCGWindowLayer");
  auto frame = bounds_of(o);
  if (!number || *number < 0 || !pid || *pid < 0 || !layer || !frame) return std::nullopt;
  // A missing sharing state does not reject the entry, it only makes the window not shareable.
  const auto sharing = number_i32(o, "kCGWindowSharingState");
  return WindowServerWindow{*frame, *number, *pid, *layer, sharing && (*sharing == 1 || *sharing == 2)};
}

Result<std::vector<WindowServerWindow>> window_server_windows(platform::Windows& windows) {
  auto list = windows.window_list();
  if (!list) return plain_failure("WindowServer evidence unavailable");
  // Refused as a whole, not cut to size, since a shortened list could hide a window that covers
  // another.
  if (list->size() > kMaxWindowServerEntries) return plain_failure("WindowServer evidence exceeds the supported size");
  std::vector<WindowServerWindow> out;
  out.reserve(list->size());
  for (const auto& entry : *list) {
    auto parsed = parse_window_info(entry);
    if (!parsed) return plain_failure("WindowServer returned incomplete occlusion evidence");
    out.push_back(*parsed);
  }
  return out;
}

// Edges may touch: in a 100 by 100 outer frame at the origin, an inner frame at x 50 with width 50
// fits and one with width 51 does not. An empty inner frame is never contained.
bool frame_contains(const platform::RectF& outer, const platform::RectF& inner) {
  // The sums are tested as well as the origins, because two finite numbers can add up to infinity.
  const double v[] = {outer.x, outer.y, outer.x + outer.width, outer.y + outer.height,
                      inner.x, inner.y, inner.x + inner.width, inner.y + inner.height};
  for (double d : v) {
    if (!std::isfinite(d)) return false;
  }
  return inner.width > 0 && inner.height > 0 && outer.x <= inner.x && outer.y <= inner.y &&
         inner.x + inner.width <= outer.x + outer.width && inner.y + inner.height <= outer.y + outer.height;
}

}  // namespace kovra::capture_helper
