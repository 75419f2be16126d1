#pragma once
// The request records the runtime sends as payloads (E, A/P, D/I, T, R), their strict readers
// (an unlisted member is refused, only white space may follow the value) and the canonical bytes
// of an input request, which pair a preflight with its dispatch.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::capture_wire {

struct TextRequest {
  std::string target;
  std::string source;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  bool operator==(const TextRequest&) const = default;
};

enum class Operation : std::uint8_t {
  focus,
  invoke,
  activate_window,
  set_window_bounds,
  restore_window,
  set_value,
  set_selected
};
inline constexpr std::array<std::string_view, 7> kOperationNames = {
    "focus", "invoke", "activate_window", "set_window_bounds", "restore_window", "set_value", "set_selected"};
inline std::span<const std::string_view> enum_names(Operation) { return kOperationNames; }

struct OperationRequest {
  std::string target;
  Operation operation = Operation::focus;
  std::optional<std::string> action_name;
  std::optional<json::Value> value;
  std::optional<json::Value> expected_value;
};

// A point in pixels of a frame; a coordinate that is not finite travels as null and reads as NaN.
struct FramePoint {
  double x = 0;
  double y = 0;
};

// A rectangle of a frame in its pixels: x, y, width, height.
struct FrameRegion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameRegion&) const = default;
};

// Half-open: the point is inside when x <= px < x + width (and likewise for y).
struct Anchor {
  FramePoint point;
  FrameRegion region;
};

enum class PointerKind : std::uint8_t { click, double_click, right_click, move, drag, scroll };
inline constexpr std::array<std::string_view, 6> kPointerKindNames = {"click", "double_click", "right_click",
                                                                        "move",  "drag",         "scroll"};
inline std::string pointer_kind_name(PointerKind kind) {
  return std::string(kPointerKindNames[static_cast<std::size_t>(kind)]);
}
// The kind a text names, matched exactly; none for any other text.
inline std::optional<PointerKind> pointer_kind(std::string_view name) {
  for (std::size_t i = 0; i < kPointerKindNames.size(); ++i) {
    if (kPointerKindNames[i] == name) return static_cast<PointerKind>(i);
  }
  return std::nullopt;
}

struct Pointer {
  std::uint64_t frame = 0;
  std::optional<std::string> window;
  // Any text reads: the helper's input checks refuse a kind outside the six with their own
  // answer, so a request the runtime got wrong is answered rather than ending the pipe.
  std::string kind = "click";
  Anchor origin;
  std::optional<Anchor> destination;
  std::optional<std::int32_t> scroll;
};

enum class KeyModifier : std::uint8_t { control, shift, alt, super };
inline constexpr std::array<std::string_view, 4> kKeyModifierNames = {"Control", "Shift", "Alt", "Super"};
inline std::span<const std::string_view> enum_names(KeyModifier) { return kKeyModifierNames; }

struct KeyChord {
  std::string key;
  std::vector<KeyModifier> modifiers;
};

namespace input {
struct PointerInput {
  capture_wire::Pointer pointer;
};
struct KeyInput {
  std::string window;
  KeyChord chord;
};
struct TypeInput {
  std::string target;
  std::string text;
  std::optional<std::string> expected_selection;
};
}  // namespace input

// A D or I payload, tagged by its member "input".
struct Request {
  std::variant<input::PointerInput, input::KeyInput, input::TypeInput> value;
  static constexpr std::array<std::string_view, 3> kinds = {"pointer", "key", "type"};
};

Result<TextRequest> read_text_request(std::string_view bytes);
Result<OperationRequest> read_operation_request(std::string_view bytes);
Result<Request> read_input_request(std::string_view bytes);
// T: one JSON string, the cursor.
Result<std::string> read_cursor(std::string_view bytes);
// R: one JSON array of strings.
Result<std::vector<std::string>> read_references(std::string_view bytes);

// The compact JSON the runtime sends, members in declaration order, absent optionals as null.
std::string to_payload(const TextRequest& request);
std::string to_payload(const OperationRequest& request);
std::string to_payload(const Request& request);

// The canonical bytes of an input request: "input" first, then the variant's members in
// declaration order, absent optionals as null; identical requests give identical bytes.
std::string request_bytes(const Request& request);

}  // namespace kovra::capture_wire
