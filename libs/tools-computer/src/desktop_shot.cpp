// Screenshot geometry and zoom.

#include "kovra/tools_computer/desktop_shot.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "driver_failure.hpp"

namespace kovra::tools_computer::shot {
namespace {

using tools_common::surface::DriverErrorKind;

// The shortest text that reads back as the same number; no fraction for a whole one.
std::string number_text(double value) {
  // The shortest form of a double takes at most 24 characters, so the buffer cannot run out and
  // the error code of to_chars is not looked at.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

// Turns a computed length into an image side between 1 and the largest 32-bit value: 0.4 gives 1
// and 2.5 gives 3. The negated comparison also sends NaN to 1, and the upper bound comes before
// the cast, which is undefined for values out of range.
std::uint32_t side(double v) {
  const double rounded = std::round(v);  // halves away from zero
  if (!(rounded > 1)) return 1;
  if (rounded >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

Error outside(double x, double y, const Shot& s) {
  return failure(DriverErrorKind::failed, "(" + number_text(x) + ", " + number_text(y) +
                                              ") is outside the screenshot, which is " +
                                              std::to_string(s.image_width) + " x " + std::to_string(s.image_height) +
                                              " pixels.");
}

}  // namespace

Shot full(std::uint32_t frame_width, std::uint32_t frame_height) {
  const auto [w, h] = image::projected_size(frame_width, frame_height, kShotSide);
  return Shot{0, 0, double(frame_width), double(frame_height), frame_width, frame_height, w, h};
}

// The region is given in pixels of the `from` image, while the result's left, top, width and
// height are in frame pixels. Zooming into a zoom therefore still refers to the original frame.
Result<Shot> zoom(const Shot& from, const tools_common::surface::Rect& region) {
  const double iw = from.image_width;
  const double ih = from.image_height;
  const double x = region.x;
  const double y = region.y;
  if (x < 0 || y < 0 || x >= iw || y >= ih) return outside(x, y, from);
  // The far edge stops half a pixel short of the image's edge. In an image 1000 wide, x 900 with
  // width 200 ends at 999.5; if it shows a frame 2000 wide, left becomes 1800 and the width 199.
  const double ex = std::min(x + double(region.width), iw - 0.5);
  const double ey = std::min(y + double(region.height), ih - 0.5);
  if (ex < 0 || ey < 0) return outside(ex, ey, from);
  Shot out = from;
  out.left = from.left + x * from.width / iw;
  out.top = from.top + y * from.height / ih;
  out.width = from.left + ex * from.width / iw - out.left;
  out.height = from.top + ey * from.height / ih - out.top;
  // Counted in frame pixels, after the mapping: on a screenshot at half the frame's size, a region
  // 4 pixels wide already counts as 8.
  if (out.width < 8 || out.height < 8) {
    return failure(DriverErrorKind::failed, "The region is too small; ask for at least 8 x 8 pixels.");
  }
  // Fits the longer side to kShotSide but enlarges at most twice. Both sides share the scale,
  // which keeps the proportions.
  const double scale = std::min(double(kShotSide) / std::max(out.width, out.height), 2.0);
  out.image_width = side(out.width * scale);
  out.image_height = side(out.height * scale);
  return out;
}

Result<image::Rgba> picture(const image::Rgba& frame, const Shot& view) {
  const auto clamp = [](double v) {
    return static_cast<std::uint32_t>(std::clamp(v, 0.0, double(std::numeric_limits<std::uint32_t>::max())));
  };
  image::Rect crop;
  // The origin is fixed before the size, because the size is limited to what remains of the frame
  // to the right and below. An origin past the edge is pulled back to it and leaves a crop of size
  // 0.
  crop.x = std::min(frame.width, clamp(std::trunc(std::max(view.left, 0.0))));
  crop.y = std::min(frame.height, clamp(std::trunc(std::max(view.top, 0.0))));
  crop.width = std::min(frame.width - crop.x, clamp(std::round(view.width)));
  crop.height = std::min(frame.height - crop.y, clamp(std::round(view.height)));
  auto resized = image::resize(frame, crop, view.image_width, view.image_height);
  if (!resized) return failure(DriverErrorKind::failed, resized.error().message);
  return resized;
}

// Maps an image pixel back to the frame: with left 100 and 400 frame pixels shown 800 wide, pixel
// 200 gives 100 + 200 * 400 / 800 = 200. It checks no bounds, so callers test the pixel against
// the image first.
tools_common::surface::Point frame_point(const Shot& view, tools_common::surface::Point pixel) {
  return {view.left + pixel.x * view.width / view.image_width, view.top + pixel.y * view.height / view.image_height};
}

}  // namespace kovra::tools_computer::shot
