#pragma once
// Rectangles and points in the global display space, in points (on X11 a point is a pixel).

namespace kovra::platform {

struct PointF {
  double x = 0;
  double y = 0;
  bool operator==(const PointF&) const = default;
};

struct RectF {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const RectF&) const = default;
};

}  // namespace kovra::platform
