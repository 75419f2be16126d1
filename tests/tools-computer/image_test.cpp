// Projecting and encoding screenshots: the 1600-pixel bound, crops, colours kept through the
// filter, the three encoders and the size cap.

#include "kovra/tools_computer/image.hpp"

#include <gtest/gtest.h>

namespace kovra::tools_computer::image {
namespace {

Rgba filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> colour) {
  Rgba out{w, h, {}};
  out.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) std::copy(colour.begin(), colour.end(), &out.pixels[i]);
  return out;
}

TEST(Image, ProjectedSizes) {
  const struct {
    std::uint32_t w, h, pw, ph;
  } cases[] = {{3840, 2160, 1600, 900}, {3024, 1964, 1600, 1039}, {1440, 900, 1440, 900},
               {1600, 1600, 1600, 1600}, {1601, 1, 1600, 1},      {2, 5000, 1, 1600}};
  for (const auto& c : cases) {
    EXPECT_EQ(projected_size(c.w, c.h), std::make_pair(c.pw, c.ph)) << c.w << "x" << c.h;
  }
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
  EXPECT_EQ(whole->pixels[(1599) * 4], 0xff);
  auto red = project(source, {1920, 100, 200, 50});
  ASSERT_TRUE(red);
  EXPECT_EQ(red->width, 200u);
  for (std::size_t i = 0; i < red->pixels.size(); i += 4) ASSERT_EQ(red->pixels[i + 1], 0);
  EXPECT_EQ(project(source, {3800, 0, 100, 10}).error().message, "Invalid projected image buffer");
}

TEST(Image, EncodesTheThreeFormatsUnderTheCap) {
  const auto image = filled(64, 32, {1, 2, 3, 255});
  const struct {
    const char* format;
    std::string magic;
    const char* type;
  } cases[] = {{"png", "\x89PNG", "image/png"}, {"jpeg", "\xff\xd8\xff", "image/jpeg"}, {"webp", "RIFF", "image/webp"}};
  for (const auto& c : cases) {
    auto bytes = encode(image, c.format);
    ASSERT_TRUE(bytes) << c.format;
    EXPECT_EQ(bytes->substr(0, c.magic.size()), c.magic);
    EXPECT_EQ(content_type(c.format), c.type);
  }
  EXPECT_EQ(encode(image, "JPEG").error().message, "Unsupported screenshot format");
  // Noise does not compress: 1600x1600 random pixels exceed the cap as PNG.
  Rgba noise = filled(1600, 1600, {0, 0, 0, 255});
  std::uint32_t state = 1;
  for (auto& b : noise.pixels) b = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
  EXPECT_EQ(encode(noise, "png").error().message, "Projected image too large; request a smaller region");
}

}  // namespace
}  // namespace kovra::tools_computer::image
