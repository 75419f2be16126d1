#pragma once
// The images of the desktop observations: cutting a frame to a rectangle, scaling it so that its
// longer side is at most 1600 pixels, and encoding it as PNG, JPEG or WebP under the size the
// model's requests allow.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra::tools_computer::image {

inline constexpr std::uint32_t kMaxSide = 1600;
inline constexpr std::size_t kMaxEncodedBytes = 5900000;

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // 4 bytes a pixel, rows top first
};

struct Rect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size an image of `width` x `height` is scaled to: unchanged up to `max_side`, otherwise the
// longer side becomes `max_side` and the other is rounded half away from zero (at least 1).
std::pair<std::uint32_t, std::uint32_t> projected_size(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t max_side = kMaxSide);

// Cuts `source` to `crop` and scales the result to `width` x `height` with a separable bilinear
// filter, widened by the reduction factor when shrinking; enlarging works too. Channels are
// filtered as stored (no alpha premultiplication). "Invalid projected image buffer" when `source`
// does not hold width x height x 4 bytes, the crop is empty or not inside it, or a side is 0.
Result<Rgba> resize(const Rgba& source, Rect crop, std::uint32_t width, std::uint32_t height);

// Cuts `source` to `crop` (which must lie inside it) and scales the result down to the projected
// size with `resize`.
Result<Rgba> project(const Rgba& source, Rect crop, std::uint32_t max_side = kMaxSide);

// "png", "jpeg" (quality 85) or "webp" (lossless); "Unsupported screenshot format" otherwise, and
// "Projected image too large; request a smaller region" above kMaxEncodedBytes.
Result<std::string> encode(const Rgba& image, std::string_view format);
std::string_view content_type(std::string_view format);

// JPEG of the RGB channels (alpha dropped) at `quality`, without the size limit of `encode`: the
// desktop's own screenshots are encoded at a quality of their own.
Result<std::string> encode_jpeg(const Rgba& image, int quality);

}  // namespace kovra::tools_computer::image
