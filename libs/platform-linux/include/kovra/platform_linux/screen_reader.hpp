#pragma once
// Reads one rectangle of the X screen as BGRA rows of a given size: XShm when the server allows
// it, XGetImage otherwise, the fourth byte set opaque (X11 leaves it undefined). Owns its own
// connection; use it from one thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "kovra/platform/geometry.hpp"

namespace kovra::platform_linux {

class ScreenReader {
 public:
  // Null without a display.
  static std::unique_ptr<ScreenReader> open(const platform::RectF& rect);
  virtual ~ScreenReader() = default;
  // Fills `bgra` with width x height pixels (nearest pixel when the sizes differ); false on failure.
  virtual bool read(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& bgra) = 0;
};

}  // namespace kovra::platform_linux
