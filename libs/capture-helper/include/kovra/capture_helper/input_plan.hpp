#pragma once
// What a passed input preflight established, kept until the dispatch that must match it: the
// keyboard window and key of a chord, the focused control, its text state and the chunks of a
// text, or the windows and controls a pointer input reaches at its points.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kovra/capture_helper/ax_readers.hpp"
#include "kovra/capture_helper/focus.hpp"
#include "kovra/capture_helper/text_state.hpp"
#include "kovra/capture_helper/window_server.hpp"

namespace kovra::capture_helper {

struct KeyPlan {
  WindowIdentity window;
  std::uint16_t code = 0;
  std::uint64_t mask = 0;
};

struct TextPlan {
  FocusedElement control;
  TextState state;
  std::vector<std::u16string> chunks;
};

// What receives the pointer at one point: the window server's window and the accessibility
// element under the point with its window.
struct RoutedTarget {
  WindowServerWindow window;
  AxRef element;
  AxRef ax_window;
  platform::RectF ax_window_frame;
  int pid = 0;
  std::uint64_t lifetime = 0;
};

struct RoutedPoint {
  platform::PointF at;
  RoutedTarget target;
};

struct PointerPlan {
  RoutedPoint origin;
  std::optional<RoutedPoint> destination;
};

using InputPlan = std::variant<KeyPlan, TextPlan, PointerPlan>;

struct InputPreflight {
  std::string request_bytes;
  InputPlan plan;
};

bool same_focused_element(const FocusedElement& a, const FocusedElement& b);
bool same_window_record(const WindowServerWindow& a, const WindowServerWindow& b);
bool same_routed_target(const RoutedTarget& a, const RoutedTarget& b);
// Field by field, elements by identity and frames exactly.
bool same_plan(const InputPlan& a, const InputPlan& b);

}  // namespace kovra::capture_helper
