// Cutting and scaling frames: a separable convolution with the bilinear (triangle) filter, widened
// by the reduction factor so that every source pixel contributes when shrinking.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kovra/tools_computer/image.hpp"

namespace kovra::tools_computer::image {
namespace {

// For each output index, the first contributing input index and its weights (summing to 1).
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output index
  std::size_t stride = 0;
};

Taps taps_for(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  const double support = std::max(1.0, scale);
  Taps t;
  t.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(out * t.stride, 0.0f);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(in, std::ceil(centre + support)));
    double total = 0;
    std::size_t n = 0;
    float* w = &t.weights[o * t.stride];
    for (std::int64_t i = lo; i < hi && n < t.stride; ++i, ++n) {
      const double d = std::abs((i + 0.5 - centre) / support);
      w[n] = static_cast<float>(d < 1 ? 1 - d : 0);
      total += w[n];
    }
    if (total <= 0) {  // cannot happen for a sane size, but never divide by zero
      w[0] = 1;
      n = std::max<std::size_t>(n, 1);
      total = 1;
    }
    for (std::size_t k = 0; k < n; ++k) w[k] = static_cast<float>(w[k] / total);
    t.first[o] = static_cast<std::uint32_t>(lo);
    t.count[o] = static_cast<std::uint32_t>(n);
  }
  return t;
}

std::uint8_t clamp_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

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

Result<Rgba> project(const Rgba& source, Rect crop, std::uint32_t max_side) {
  if (source.pixels.size() != std::size_t{source.width} * source.height * 4 || crop.width == 0 || crop.height == 0 ||
      std::uint64_t{crop.x} + crop.width > source.width || std::uint64_t{crop.y} + crop.height > source.height) {
    return Error("computer_session", "Invalid projected image buffer");
  }
  const auto [ow, oh] = projected_size(crop.width, crop.height, max_side);
  Rgba out;
  out.width = ow;
  out.height = oh;
  out.pixels.resize(std::size_t{ow} * oh * 4);
  if (ow == crop.width && oh == crop.height) {
    for (std::uint32_t y = 0; y < oh; ++y) {
      const auto* row = &source.pixels[(std::size_t{crop.y + y} * source.width + crop.x) * 4];
      std::memcpy(&out.pixels[std::size_t{y} * ow * 4], row, std::size_t{ow} * 4);
    }
    return out;
  }
  // Horizontal pass into floats, then the vertical pass into bytes.
  const Taps across = taps_for(crop.width, ow);
  const Taps down = taps_for(crop.height, oh);
  std::vector<float> middle(std::size_t{ow} * crop.height * 4);
  for (std::uint32_t y = 0; y < crop.height; ++y) {
    const auto* row = &source.pixels[(std::size_t{crop.y + y} * source.width + crop.x) * 4];
    float* target = &middle[std::size_t{y} * ow * 4];
    for (std::uint32_t x = 0; x < ow; ++x) {
      const float* w = &across.weights[x * across.stride];
      const auto* p = row + std::size_t{across.first[x]} * 4;
      float acc[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < across.count[x]; ++k, p += 4) {
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      }
      std::memcpy(target + std::size_t{x} * 4, acc, sizeof acc);
    }
  }
  for (std::uint32_t y = 0; y < oh; ++y) {
    const float* w = &down.weights[y * down.stride];
    auto* target = &out.pixels[std::size_t{y} * ow * 4];
    std::vector<float> acc(std::size_t{ow} * 4, 0.0f);
    for (std::uint32_t k = 0; k < down.count[y]; ++k) {
      const float* row = &middle[std::size_t{down.first[y] + k} * ow * 4];
      const float weight = w[k];
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += weight * row[i];
    }
    for (std::size_t i = 0; i < acc.size(); ++i) target[i] = clamp_byte(acc[i]);
  }
  return out;
}

}  // namespace kovra::tools_computer::image
