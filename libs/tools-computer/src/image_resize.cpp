// Scaling RGBA images: a separable convolution with the bilinear (triangle) filter, widened by the
// reduction factor so that every source pixel contributes when shrinking. Channels are filtered as
// stored, without alpha premultiplication.
//
// A 4K frame is shrunk on every visual observation, so the work is laid out for speed: the weights
// of each axis are tabulated once; each source row is filtered across once, into a small ring of
// float rows that holds just the rows one output row needs; and each output row is the weighted sum
// of its ring rows. Every inner step works on one pixel's four channels, which the compiler turns
// into single vector operations. The sums run in the same order as a plain two-pass filter, so the
// ring changes speed and memory, not results.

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

// One source row as floats, so that each byte is converted once rather than once per tap.
void widen(const std::uint8_t* row, std::uint32_t pixels, float* out) {
  for (std::uint32_t x = 0; x < pixels; ++x, row += 4, out += 4) {
    for (int c = 0; c < 4; ++c) out[c] = row[c];
  }
}

// Filters one widened row across into `out`, four floats per output pixel.
void filter_across(const float* row, const Taps& taps, std::uint32_t width, float* out) {
  for (std::uint32_t x = 0; x < width; ++x, out += 4) {
    const float* w = &taps.weights[x * taps.stride];
    const float* p = row + std::size_t{taps.first[x]} * 4;
    float acc[4] = {0, 0, 0, 0};
    for (std::uint32_t k = 0; k < taps.count[x]; ++k, p += 4) {
      for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
    }
    std::memcpy(out, acc, sizeof acc);
  }
}

// Rounds half away from zero after clamping, as std::lround would, without a library call per
// channel: `v - whole` is exact for floats in this range.
std::uint8_t to_byte(float v) {
  v = std::min(std::max(v, 0.0f), 255.0f);
  const auto whole = static_cast<std::int32_t>(v);
  return static_cast<std::uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

// Sums `count` filtered rows with their weights into one output row of bytes.
void filter_down(const float* const* rows, const float* w, std::uint32_t count, std::uint32_t width,
                 std::uint8_t* out) {
  for (std::size_t i = 0; i < std::size_t{width} * 4; i += 4) {
    float acc[4] = {0, 0, 0, 0};
    for (std::uint32_t k = 0; k < count; ++k) {
      const float* p = rows[k] + i;
      for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
    }
    for (int c = 0; c < 4; ++c) out[i + c] = to_byte(acc[c]);
  }
}

bool crop_fits(const Rgba& source, Rect crop) {
  return source.pixels.size() == std::size_t{source.width} * source.height * 4 && crop.width != 0 &&
         crop.height != 0 && std::uint64_t{crop.x} + crop.width <= source.width &&
         std::uint64_t{crop.y} + crop.height <= source.height;
}

}  // namespace

Result<Rgba> resize(const Rgba& source, Rect crop, std::uint32_t width, std::uint32_t height) {
  if (!crop_fits(source, crop) || width == 0 || height == 0) {
    return Error::coded("computer_session", "Invalid projected image buffer");
  }
  Rgba out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 4);
  const auto source_row = [&](std::uint32_t y) {
    return &source.pixels[(std::size_t{crop.y + y} * source.width + crop.x) * 4];
  };
  if (width == crop.width && height == crop.height) {
    for (std::uint32_t y = 0; y < height; ++y) {
      std::memcpy(&out.pixels[std::size_t{y} * width * 4], source_row(y), std::size_t{width} * 4);
    }
    return out;
  }
  const Taps across = taps_for(crop.width, width);
  const Taps down = taps_for(crop.height, height);
  // Output row y reads source rows first..first+count-1 (count <= stride), and `first` never moves
  // back: a ring of `stride` filtered rows, slot r % stride for row r, always holds them all.
  const std::size_t ring = down.stride;
  const std::size_t row_floats = std::size_t{width} * 4;
  std::vector<float> widened(std::size_t{crop.width} * 4);
  std::vector<float> filtered(ring * row_floats);
  std::vector<const float*> rows(ring);
  std::uint32_t next = 0;  // the first source row not yet filtered
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t first = down.first[y];
    const std::uint32_t count = down.count[y];
    for (next = std::max(next, first); next < first + count; ++next) {
      widen(source_row(next), crop.width, widened.data());
      filter_across(widened.data(), across, width, &filtered[(next % ring) * row_floats]);
    }
    for (std::uint32_t k = 0; k < count; ++k) rows[k] = &filtered[((first + k) % ring) * row_floats];
    filter_down(rows.data(), &down.weights[y * down.stride], count, width, &out.pixels[y * row_floats]);
  }
  return out;
}

}  // namespace kovra::tools_computer::image
