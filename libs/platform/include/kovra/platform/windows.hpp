#pragma once
// The window server's view: on-screen windows front to back as dictionaries with the window
// server's keys ("kCGWindowNumber", "kCGWindowOwnerPID", "kCGWindowLayer", "kCGWindowBounds"
// {"X","Y","Width","Height"}, "kCGWindowName", "kCGWindowOwnerName", "kCGWindowIsOnscreen",
// "kCGWindowAlpha", ...). Entries may lack keys or carry them with another type; readers check.

#include <optional>

#include "kovra/base/json.hpp"

namespace kovra::platform {

class Windows {
 public:
  virtual ~Windows() = default;
  // None when the list cannot be read.
  virtual std::optional<json::Array> window_list() = 0;
  virtual std::optional<int> frontmost_pid() = 0;
};

}  // namespace kovra::platform
