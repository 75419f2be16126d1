#pragma once
// The geometry of the desktop tool's screenshots: which part of the shared display a screenshot
// shows and at what size, so that a pixel the model names maps back onto the display, and a region
// of a shown screenshot can be shown again larger. A full screenshot shows the whole frame with its
// longer side at most 1280 pixels; a zoom shows a region of at least 8 x 8 display pixels with its
// longer side at most 1280 pixels and magnified at most twofold, and may itself be zoomed again.

#include <cstdint>

#include "kovra/base/result.hpp"
#include "kovra/tools_common/surface_observation.hpp"
#include "kovra/tools_computer/image.hpp"

namespace kovra::tools_computer::shot {

inline constexpr std::uint32_t kShotSide = 1280;

struct Shot {
  // The shown region in pixels of the full frame.
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  std::uint32_t frame_width = 0;  // the full frame, in pixels
  std::uint32_t frame_height = 0;
  std::uint32_t image_width = 0;  // the image the model was shown
  std::uint32_t image_height = 0;
  bool operator==(const Shot&) const = default;
};

// The whole frame, scaled down to at most 1280 pixels on its longer side.
Shot full(std::uint32_t frame_width, std::uint32_t frame_height);

// The region (pixels of `from`'s image) shown again; "({x}, {y}) is outside the screenshot, which
// is {W} x {H} pixels." or "The region is too small; ask for at least 8 x 8 pixels." otherwise.
Result<Shot> zoom(const Shot& from, const tools_common::surface::Rect& region);

// The picture a shot shows, cut from the full frame and scaled to its image size.
Result<image::Rgba> picture(const image::Rgba& frame, const Shot& view);

// Where a pixel of the shot's image lies in the full frame.
tools_common::surface::Point frame_point(const Shot& view, tools_common::surface::Point pixel);

}  // namespace kovra::tools_computer::shot
