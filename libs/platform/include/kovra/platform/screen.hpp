#pragma once
// Displays: which are active, their bounds and identity, the main one, and news of a change of
// the display configuration.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kovra/platform/geometry.hpp"

namespace kovra::platform {

struct Display {
  std::uint32_t id = 0;
  std::string uuid;  // stable identity of the physical display; empty when unknown
  RectF bounds;      // in points, global display space
  double point_pixel_scale = 1;
  bool operator==(const Display&) const = default;
};

class Screen {
 public:
  virtual ~Screen() = default;
  virtual std::vector<Display> active_displays() = 0;
  virtual std::optional<std::uint32_t> main_display() = 0;
  // Calls `changed` (on any thread) on every change of the configuration until `stop_monitoring`;
  // false when the platform cannot watch.
  virtual bool monitor(std::function<void()> changed) = 0;
  virtual void stop_monitoring() = 0;

  std::optional<Display> find(std::uint32_t id) {
    for (auto& d : active_displays()) {
      if (d.id == id) return d;
    }
    return std::nullopt;
  }
};

}  // namespace kovra::platform
