#pragma once
// The window server's on-screen windows, front to back, as the helper's checks read them.

#include <cstdint>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/platform/geometry.hpp"
#include "kovra/platform/windows.hpp"

namespace kovra::capture_helper {

struct WindowServerWindow {
  platform::RectF frame;
  std::int32_t number = 0;
  std::int32_t owner_pid = 0;
  std::int32_t layer = 0;
  bool shareable = false;  // sharing state 1 or 2
};

inline constexpr std::size_t kMaxWindowServerEntries = 2048;

// One entry; none when a required key is missing or of another type.
std::optional<WindowServerWindow> parse_window_info(const json::Value& entry);

Result<std::vector<WindowServerWindow>> window_server_windows(platform::Windows& windows);

// Edges included; every number finite and the inner size positive.
bool frame_contains(const platform::RectF& outer, const platform::RectF& inner);

}  // namespace kovra::capture_helper
