// Projecting and encoding screenshots: the 1600-pixel bound, crops, colours kept through the
// filter, the three encoders and the size cap.

#include "kovra/tools_computer/image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace kovra::tools_computer::image {
namespace {

// Checks projected_size, resize, project and encode on images made in memory, flat ones from
// filled and pseudo-random ones from noise. resize is compared byte by byte with reference_resize,
// a slow second implementation that applies the filter weights directly. The flat images serve
// where an exact colour or size is expected, and the noise where a mixed-up pixel or poor
// compression has to show.
Rgba filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> colour) {
  Rgba out{w, h, {}};
  out.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) std::copy(colour.begin(), colour.end(), &out.pixels[i]);
  return out;
}

// The longer side is brought down to 1600 and the other follows: 1964 x 1600 / 3024 is 1039.15,
// shown as 1039. Images within the bound keep their size, and a very thin side does not vanish: 2
// x 1600 / 5000 is 0.64 and still gives 1.
TEST(Image, ProjectedSizes) {
  const struct {
    std::uint32_t w, h, pw, ph;
  } cases[] = {{3840, 2160, 1600, 900}, {3024, 1964, 1600, 1039}, {1440, 900, 1440, 900},
               {1600, 1600, 1600, 1600}, {1601, 1, 1600, 1},      {2, 5000, 1, 1600}};
  for (const auto& c : cases) {
    EXPECT_EQ(projected_size(c.w, c.h), std::make_pair(c.pw, c.ph)) << c.w << "x" << c.h;
  }
}

// The same seed gives the same bytes, so a failure can be repeated. Unsigned arithmetic wraps by
// definition, and the top eight bits of each state become the byte.
Rgba noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Rgba out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (auto& b : out.pixels) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  return out;
}

// The triangle filter's normalised weights of every input index for output index `o`, straight
// from its definition.
std::vector<double> weights(std::uint32_t in, std::uint32_t out, std::uint32_t o) {
  const double scale = static_cast<double>(in) / out;
  // When shrinking, the triangle widens with the scale so that each input pixel counts; when
  // enlarging it stays one pixel wide to each side.
  const double support = std::max(1.0, scale);
  const double centre = (o + 0.5) * scale;
  std::vector<double> w(in);
  double total = 0;
  // For 4 inputs and 2 outputs, output 0 has its centre at 1 and support 2, so the raw weights are
  // 0.75, 0.75, 0.25 and 0. Their sum of 1.75 then scales them to a total of 1.
  for (std::uint32_t i = 0; i < in; ++i) total += w[i] = std::max(0.0, 1 - std::abs(i + 0.5 - centre) / support);
  for (auto& v : w) v /= total;
  return w;
}

// Every output channel as the doubly weighted sum over the whole crop, in doubles.
Rgba reference_resize(const Rgba& source, Rect crop, std::uint32_t width, std::uint32_t height) {
  Rgba out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto wy = weights(crop.height, height, y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto wx = weights(crop.width, width, x);
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (std::uint32_t j = 0; j < crop.height; ++j) {
          for (std::uint32_t i = 0; i < crop.width; ++i) {
            // The weights count from the crop's corner and the index adds crop.x and crop.y, so
            // pixels outside the crop have no share in the sum.
            sum += wy[j] * wx[i] * source.pixels[((std::size_t{crop.y} + j) * source.width + crop.x + i) * 4 + c];
          }
        }
        out.pixels[(std::size_t{y} * width + x) * 4 + c] =
            static_cast<std::uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
      }
    }
  }
  return out;
}

TEST(Image, ResizeMatchesTheFilterDefinition) {
  // Odd sizes, single pixels, one axis kept, enlarging, and crops with noise around them that
  // must not bleed in.
  const struct {
    std::uint32_t sw, sh;
    Rect crop;
    std::uint32_t w, h;
  } cases[] = {{7, 5, {0, 0, 7, 5}, 3, 2},    {13, 11, {0, 0, 13, 11}, 5, 7}, {1, 1, {0, 0, 1, 1}, 1, 1},
               {1, 1, {0, 0, 1, 1}, 3, 4},    {5, 1, {0, 0, 5, 1}, 2, 1},     {1, 9, {0, 0, 1, 9}, 1, 4},
               {3, 3, {0, 0, 3, 3}, 7, 5},    {9, 7, {0, 0, 9, 7}, 9, 3},     {31, 17, {0, 0, 31, 17}, 1, 1},
               {21, 19, {4, 3, 11, 9}, 4, 5}, {21, 19, {20, 18, 1, 1}, 2, 3}, {40, 23, {1, 2, 37, 19}, 16, 8}};
  // Each row has its own seed and so its own noise.
  std::uint32_t seed = 7;
  for (const auto& c : cases) {
    const auto source = noise(c.sw, c.sh, seed++);
    auto got = resize(source, c.crop, c.w, c.h);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->width, c.w);
    ASSERT_EQ(got->height, c.h);
    const auto want = reference_resize(source, c.crop, c.w, c.h);
    for (std::size_t i = 0; i < want.pixels.size(); ++i) {
      // Bytes are promoted to int before the subtraction, so a negative difference is handled. One
      // step of difference is allowed for rounding.
      ASSERT_LE(std::abs(got->pixels[i] - want.pixels[i]), 1)
          << c.sw << "x" << c.sh << " crop " << c.crop.x << "," << c.crop.y << " " << c.crop.width << "x"
          << c.crop.height << " to " << c.w << "x" << c.h << " at byte " << i;
    }
  }
  auto short_buffer = noise(4, 4, 1);
  // One byte short: 63 where 4 x 4 pixels need 64.
  short_buffer.pixels.pop_back();
  EXPECT_EQ(resize(short_buffer, {0, 0, 4, 4}, 2, 2).error().message, "Invalid projected image buffer");
  EXPECT_EQ(resize(noise(4, 4, 1), {0, 0, 4, 4}, 0, 2).error().message, "Invalid projected image buffer");
}

TEST(Image, ProjectKeepsFlatColoursAndCuts) {
  auto source = filled(3840, 2160, {0x12, 0x34, 0x56, 0xff});
  // The right half red: a crop of it must come out red only.
  for (std::uint32_t y = 0; y < 2160; ++y) {
    for (std::uint32_t x = 1920; x < 3840; ++x) {
      auto* p = &source.pixels[(std::size_t{y} * 3840 + x) * 4];
      p[0] = 0xff, p[1] = 0, p[2] = 0;
    }
  }
  auto whole = project(source, {0, 0, 3840, 2160});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, 1600u);
  EXPECT_EQ(whole->height, 900u);
  EXPECT_EQ(whole->pixels[0], 0x12);
  EXPECT_EQ(whole->pixels[2], 0x56);
  // The last pixel of the first row, so the red half reached the right edge after shrinking.
  EXPECT_EQ(whole->pixels[(1599) * 4], 0xff);
  auto red = project(source, {1920, 100, 200, 50});
  ASSERT_TRUE(red);
  EXPECT_EQ(red->width, 200u);
  // The left half's green is 0x34, so a green above 0 would mean it had leaked into the crop. At
  // 200 x 50 the crop is under the bound and is not resized.
  for (std::size_t i = 0; i < red->pixels.size(); i += 4) ASSERT_EQ(red->pixels[i + 1], 0);
  // The crop would end at 3900, past the width of 3840; it is refused, not cut.
  EXPECT_EQ(project(source, {3800, 0, 100, 10}).error().message, "Invalid projected image buffer");
}

TEST(Image, EncodesTheThreeFormatsUnderTheCap) {
  const auto image = filled(64, 32, {1, 2, 3, 255});
  const struct {
    const char* format;
    std::string magic;
    const char* type;
  } cases[] = {{"png", "\x89PNG", "image/png"}, {"jpeg", "\xff\xd8\xff", "image/jpeg"}, {"webp", "RIFF", "image/webp"}};
  // The first bytes identify the format actually written, independent of the name that was asked
  // for.
  for (const auto& c : cases) {
    auto bytes = encode(image, c.format);
    ASSERT_TRUE(bytes) << c.format;
    EXPECT_EQ(bytes->substr(0, c.magic.size()), c.magic);
    EXPECT_EQ(content_type(c.format), c.type);
  }
  // Format names are matched with their case, so JPEG is not jpeg.
  EXPECT_EQ(encode(image, "JPEG").error().message, "Unsupported screenshot format");
  // Noise does not compress: 1600x1600 random pixels exceed the cap as PNG.
  Rgba noise = filled(1600, 1600, {0, 0, 0, 255});
  std::uint32_t state = 1;
  // Overwrites the alpha bytes as well, so all 10,240,000 bytes of the image are noise.
  for (auto& b : noise.pixels) b = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
  EXPECT_EQ(encode(noise, "png").error().message, "Projected image too large; request a smaller region");
}

}  // namespace
}  // namespace kovra::tools_computer::image
