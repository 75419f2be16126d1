#pragma once
// The controls of a window that is not the focused one, read over the accessibility bus. The
// capture helper walks only the window with the keyboard focus (its checks are about that window);
// an observation of another window, or a search through every window, reads the others here. The
// window is named as an observation recorded it: its application's process and its title. Password
// fields and everything inside them are left out, as the helper leaves them out.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kovra/platform/geometry.hpp"

namespace kovra::platform {

struct BusControl {
  std::string role;  // the role word ("AXButton")
  std::string name;
  std::optional<std::string> value;  // the text of a text entry
  std::vector<std::string> actions;  // the bus's action names ("click")
  bool enabled = true;
  bool focused = false;
};

struct WindowControlsQuery {
  int pid = 0;
  std::string window;  // the title of a top-level window of the application
  std::size_t visits = 1500;
  std::size_t controls = 120;
  std::chrono::milliseconds budget{900};
  // Which controls count; all with a role other than a plain group when not given.
  std::function<bool(const BusControl&)> keep;
};

// The window's showing controls in breadth-first order, as far as the budget reaches; empty when
// the window or its application is not on the bus.
std::vector<BusControl> window_controls(const WindowControlsQuery& query);

// The titles of the items of the window's menu bar, the first one found within the budget; empty
// when the window has none. A toolkit on this desktop puts the menu bar inside the window.
std::vector<std::string> menu_bar_titles(int pid, const std::string& window,
                                         std::chrono::milliseconds budget = std::chrono::milliseconds(500));

// Whether the keyboard focus of the application's active window is in a password field. Such a
// field is never listed, so only the bus can tell that typed text would go into one.
bool focus_in_password_field(int pid, std::chrono::milliseconds budget = std::chrono::milliseconds(400));

}  // namespace kovra::platform
