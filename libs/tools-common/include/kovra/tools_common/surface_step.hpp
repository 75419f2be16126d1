#pragma once
// The step language the browser and desktop tools share: one `Step` per action the model asks
// for, a `Batch` of them with the observation wanted afterwards. Plain values; the readers and the
// writer below are the only way in and out of JSON.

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

namespace kovra::tools_common::surface {

// A modifier key a pointer step holds down.
enum class Modifier : std::uint8_t { ctrl, shift, alt, super };
inline constexpr std::array<std::string_view, 4> kModifierNames = {"ctrl", "shift", "alt", "super"};
inline std::span<const std::string_view> enum_names(Modifier) { return kModifierNames; }

// A point of the screenshot the model was shown last, x first.
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// The kinds, one struct each, in declaration order. Members absent from JSON are empty optionals,
// never empty strings; defaults are those the reader gives.
namespace step {
struct Press {
  std::string id;
  bool operator==(const Press&) const = default;
};
struct SetText {
  std::string id;
  std::string text;
  bool operator==(const SetText&) const = default;
};
struct Select {
  std::string id;
  std::string option;
  bool operator==(const Select&) const = default;
};
struct Toggle {
  std::string id;
  std::optional<bool> on;  // absent flips
  bool operator==(const Toggle&) const = default;
};
struct FocusWindow {
  std::string window;
  bool operator==(const FocusWindow&) const = default;
};
struct Open {
  std::string target;
  bool operator==(const Open&) const = default;
};
struct Click {
  double x = 0;
  double y = 0;
  std::vector<Modifier> modifiers;
  bool operator==(const Click&) const = default;
};
struct DoubleClick {
  double x = 0;
  double y = 0;
  std::vector<Modifier> modifiers;
  std::optional<std::string> id;
  bool operator==(const DoubleClick&) const = default;
};
struct RightClick {
  double x = 0;
  double y = 0;
  std::optional<std::string> id;
  bool operator==(const RightClick&) const = default;
};
struct Move {
  double x = 0;
  double y = 0;
  std::optional<std::string> id;
  bool operator==(const Move&) const = default;
};
struct Drag {
  Point from;
  Point to;
  std::vector<Modifier> modifiers;
  std::optional<std::string> id;
  std::optional<std::string> to_id;
  bool operator==(const Drag&) const = default;
};
struct Scroll {
  double x = 0;
  double y = 0;
  std::int32_t dx = 0;  // steps right, negative left
  std::int32_t dy = 0;  // steps down, negative up
  std::vector<Modifier> modifiers;
  bool operator==(const Scroll&) const = default;
};
struct Type {
  std::string text;
  bool operator==(const Type&) const = default;
};
struct Key {
  std::string keys;  // a chord as written, such as "ctrl+s"
  std::optional<std::string> id;
  bool operator==(const Key&) const = default;
};
struct Copy {
  bool operator==(const Copy&) const = default;
};
struct Paste {
  std::optional<std::string> text;
  bool operator==(const Paste&) const = default;
};
struct Wait {
  std::optional<double> seconds;
  std::optional<std::string> appears;
  bool operator==(const Wait&) const = default;
};
struct Navigate {
  std::string url;
  bool operator==(const Navigate&) const = default;
};
struct NewTab {
  std::string url;
  bool operator==(const NewTab&) const = default;
};
struct SelectTab {
  std::string tab;
  bool operator==(const SelectTab&) const = default;
};
struct CloseTab {
  bool operator==(const CloseTab&) const = default;
};
struct Back {
  bool operator==(const Back&) const = default;
};
}  // namespace step

// The kinds in declaration order, the index of `Step::value`.
enum class StepKind : std::uint8_t {
  press,
  set_text,
  select,
  toggle,
  focus_window,
  open,
  click,
  double_click,
  right_click,
  move,
  drag,
  scroll,
  type,
  key,
  copy,
  paste,
  wait,
  navigate,
  new_tab,
  select_tab,
  close_tab,
  back,
};
inline constexpr std::array<std::string_view, 22> kStepKindNames = {
    "press",       "set_text", "select",  "toggle",     "focus_window", "open", "click", "double_click",
    "right_click", "move",     "drag",    "scroll",     "type",         "key",  "copy",  "paste",
    "wait",        "navigate", "new_tab", "select_tab", "close_tab",    "back"};
inline std::span<const std::string_view> enum_names(StepKind) { return kStepKindNames; }
inline std::string_view name(StepKind kind) { return kStepKindNames[static_cast<std::size_t>(kind)]; }

struct Step {
  static constexpr const std::array<std::string_view, 22>& kinds = kStepKindNames;
  std::variant<step::Press, step::SetText, step::Select, step::Toggle, step::FocusWindow, step::Open, step::Click,
               step::DoubleClick, step::RightClick, step::Move, step::Drag, step::Scroll, step::Type, step::Key,
               step::Copy, step::Paste, step::Wait, step::Navigate, step::NewTab, step::SelectTab, step::CloseTab,
               step::Back>
      value;

  StepKind kind() const { return static_cast<StepKind>(value.index()); }
  std::string_view kind_name() const { return name(kind()); }
  template <class Alt>
  const Alt* as() const {
    return std::get_if<Alt>(&value);
  }

  bool operator==(const Step&) const = default;
};

// The observation wanted after a batch.
enum class ObserveAfter : std::uint8_t { auto_, none, controls, screenshot };
inline constexpr std::array<std::string_view, 4> kObserveAfterNames = {"auto", "none", "controls", "screenshot"};
inline std::span<const std::string_view> enum_names(ObserveAfter) { return kObserveAfterNames; }

struct Batch {
  std::vector<Step> steps;
  ObserveAfter observe = ObserveAfter::auto_;

  bool operator==(const Batch&) const = default;
};

// Readers: a refusal carries the reader's one message ("missing field `y` at $.steps[0]").
Result<Step> decode_step(const json::Value& value);
Result<Batch> decode_batch(const json::Value& value);

// The step as an object: `kind` first, then the kind's members; absent optionals and empty
// modifier lists are left out, defaults are written.
json::Value encode_step(const Step& step);

}  // namespace kovra::tools_common::surface
