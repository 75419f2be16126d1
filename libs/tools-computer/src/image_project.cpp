// Projecting frames into observation images: the size bound on the longer side, then the resizer.

#include <algorithm>
#include <cmath>

#include "kovra/tools_computer/image.hpp"

namespace kovra::tools_computer::image {

// Shrinks but never enlarges. For 3000 x 2000 with a limit of 1500 the factor is 0.5, giving 1500
// x 1000. The longer side takes the limit exactly, free of rounding, and a very thin side stays at
// least 1.
std::pair<std::uint32_t, std::uint32_t> projected_size(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t max_side) {
  const std::uint32_t longer = std::max(width, height);
  if (longer <= max_side) return {width, height};
  const double factor = static_cast<double>(max_side) / longer;
  auto side = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(v * factor)));
  };
  return {width == longer ? max_side : side(width), height == longer ? max_side : side(height)};
}

// The bound applies to the crop, not to the source, so a small crop of a large frame keeps its
// full detail.
Result<Rgba> project(const Rgba& source, Rect crop, std::uint32_t max_side) {
  const auto [width, height] = projected_size(crop.width, crop.height, max_side);
  return resize(source, crop, width, height);
}

}  // namespace kovra::tools_computer::image
