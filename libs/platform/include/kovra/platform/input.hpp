#pragma once
// Synthetic keyboard and pointer input, and the active keyboard layout that decides which key
// produces a character. Key codes are the platform's own (X key codes on X11); flags use the
// modifier masks the helper's requests are written against. The helper posts only after its own
// checks; a back end posts what it is given.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/platform/geometry.hpp"

namespace kovra::platform {

namespace key_flag {
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t alt = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
}  // namespace key_flag

// A key of the active layout and whether it needs Shift to give the character.
struct LayoutKey {
  std::uint16_t code = 0;
  bool shift = false;
  bool operator==(const LayoutKey&) const = default;
};

enum class MouseEventType : std::uint8_t {
  left_down = 1,
  left_up = 2,
  right_down = 3,
  right_up = 4,
  moved = 5,
  left_dragged = 6,
};

struct MouseEvent {
  MouseEventType type = MouseEventType::moved;
  int button = 0;               // 0 left, 1 right
  std::int64_t click_state = 0;  // 0 when not set
  PointF at;
  bool operator==(const MouseEvent&) const = default;
};

class Input {
 public:
  virtual ~Input() = default;
  // The code of a named key ("Enter", "F5", ...); none when this platform has no such key.
  virtual std::optional<std::uint16_t> named_key(std::string_view name) = 0;
  // The key that gives `c` in the active layout without modifiers, or else with Shift alone.
  virtual std::optional<LayoutKey> layout_key(char32_t c) = 0;
  // Whether events can be made at all now; false is "no event source".
  virtual bool event_source() = 0;
  // A key-down and its key-up with the modifier flags held, to the process `pid` where the
  // platform can aim input at one process, else to the session.
  virtual Result<void> post_key(std::uint16_t code, std::uint64_t flags, int pid) = 0;
  // Literal text of UTF-16 units, each character as the key the layout gives it or, when the
  // layout lacks it, as a key bound to the character for the press.
  virtual Result<void> post_text(std::u16string_view text, int pid) = 0;
  virtual Result<void> post_mouse(std::span<const MouseEvent> events) = 0;
  // One scroll of `delta` pixels at a point (positive scrolls up, as a wheel turned away).
  virtual Result<void> post_scroll(PointF at, std::int32_t delta, int pid) = 0;
  // A physical left, right or middle button is down.
  virtual bool button_held() = 0;
  // The window that receives pointer input at a global point, by its window number.
  virtual std::optional<std::int64_t> window_at(PointF at) = 0;
};

}  // namespace kovra::platform
