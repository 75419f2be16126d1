#pragma once
// What a surface driver reports when it looks at its surface: the screen, its windows, the
// controls listed for the model and text read from it. Written by this system only, never read
// back, except `Rect`, which an observe request names as its region.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::tools_common::surface {

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// One window or tab; `id` names it across calls, the focused one is marked.
struct Window {
  std::string id;
  std::string title;
  std::string app;  // left out when empty
  std::optional<std::string> url;
  bool focused = false;  // written only when true
  std::optional<Rect> bounds;
  bool operator==(const Window&) const = default;
};

// One control of a window as listed for the model.
struct Control {
  std::string id;
  std::string role;
  std::string name;  // left out when empty
  std::optional<std::string> value;
  bool text_truncated = false;  // `value` was cut; written only when true
  std::vector<std::string> states;
  std::vector<std::string> steps;  // the step kinds the control takes
  std::optional<Rect> bounds;
  bool password = false;  // written only when true
  bool operator==(const Control&) const = default;
};

struct Observation {
  Size screen;
  std::vector<Window> windows;  // always written, also when empty
  std::vector<Control> controls;
  std::optional<std::string> more;  // continuation for the next observe request
  std::optional<std::string> text;
  std::vector<std::string> notes;
  std::vector<std::string> appeared;  // texts that appeared during a batch
  bool operator==(const Observation&) const = default;
};

// A rectangle given by name or by position; all four are required and integral.
Result<Rect> decode_rect(const json::Value& value);

json::Value encode_rect(const Rect& rect);
json::Value encode_window(const Window& window);
json::Value encode_observation(const Observation& observation);

}  // namespace kovra::tools_common::surface
