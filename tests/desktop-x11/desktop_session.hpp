#pragma once
// What the desktop tests drive in their X session: child programs over pipes, windows found by
// title, and accessibility objects found and pressed through AT-SPI, as a person's assistive
// technology would.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::desktop_testing {

// A child with piped standard input and output (standard error is inherited).
class Child {
 public:
  explicit Child(std::vector<std::string> argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void send(std::string_view bytes);
  void close_input();
  // One line without its line feed; none at end of output or after the time-out.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<json::Object> header(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string raw(std::size_t n);
  // Waits for the exit status (-1 when killed after the time-out).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  bool fill(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The top-level window with this title once it is mapped, in root coordinates.
std::optional<WindowGeometry> wait_for_window(const std::string& title,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Presses the push button `button` of the application named `application` through its
// accessibility action; false when it cannot be found in time.
bool press_accessible_button(const std::string& application, const std::string& button,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Clicks the check box `box` of the application named `application` through its accessibility
// action; false when it cannot be found in time.
bool toggle_accessible_check_box(const std::string& application, const std::string& box,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The screen rectangle of that push button.
std::optional<WindowGeometry> button_extents(const std::string& application, const std::string& button,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The X screen as two RandR 1.5 monitors side by side, each half of it, while the value lives.
class SplitScreen {
 public:
  SplitScreen();
  ~SplitScreen();
  SplitScreen(const SplitScreen&) = delete;
  SplitScreen& operator=(const SplitScreen&) = delete;
  // False when the server would not take the two monitors.
  bool split() const { return split_; }

 private:
  bool split_ = false;
};

// Polls `done` until it holds or `budget` has passed. A sanitized build on a busy machine can take
// seconds to repaint a window or to pass an accessibility event on, so the waits are budgets, not
// counts of tries.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds budget = std::chrono::seconds(15),
                std::chrono::milliseconds pause = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace kovra::desktop_testing
