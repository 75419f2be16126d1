#pragma once
// Where a control of another application lies on screen, asked over the accessibility bus by what
// an observation recorded of it: the process of its application, the title of its window and its
// name. Used where the records of an observation carry no bounds. The answer holds only for a
// single showing control of that name in that window: two of them, or none, give no place to aim
// at. A connection to the bus lives only as long as one question; GIO is opened on first use.

#include <chrono>
#include <optional>
#include <string>

#include "kovra/platform/geometry.hpp"

namespace kovra::platform {

struct ControlQuery {
  int pid = 0;
  std::string window;  // the title of a top-level window of the application
  std::string name;    // the control's accessible name, or its description when it has no name
  std::chrono::milliseconds budget{900};
};

// The control's frame in screen points; none when it is not found within the budget.
std::optional<RectF> control_frame(const ControlQuery& query);

// Asks the control to take the keyboard focus; whether its application said it took it. The
// caller still checks where the focus went: an application may say yes and keep it elsewhere.
bool focus_control(const ControlQuery& query);

// The control's whole text, when it has one to read.
std::optional<std::string> control_text(const ControlQuery& query);

}  // namespace kovra::platform
