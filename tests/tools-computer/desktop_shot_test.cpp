// The desktop screenshots' sizes and zooms: what a region of a shown screenshot comes back as, and
// where its pixels then lie on the display.

#include <gtest/gtest.h>

#include "kovra/tools_common/surface_driver.hpp"
#include "kovra/tools_computer/desktop_shot.hpp"

namespace kovra::tools_computer {
namespace {

namespace surface = tools_common::surface;

// Takes a shot of a display with shot::full, narrows it with shot::zoom as often as the case asks,
// and checks the last view in two ways. frame_point has to lead a pixel of the image back to the
// right place on the display, and shot::picture has to cut an image of just the size the view
// announces. The second test covers the regions zoom refuses.
TEST(DesktopShot, FullScreenshotsAndZoomsHaveTheSizesTheModelAimsBy) {
  struct Case {
    std::string name;
    std::uint32_t frame_width, frame_height;
    std::vector<surface::Rect> zooms;  // each of the shot before
    std::uint32_t width, height;       // the last image
    surface::Point pixel;              // of the last image
    surface::Point on_frame;           // where it lies on the display
  };
  // A 1920 wide display shown at 1280 has 1.5 screen pixels to an image pixel, so a 200 pixel
  // region covers 300 and doubles to 600. In the last row 100 pixels remain to the edge, less half
  // a pixel: 99.5 times 1.5 times 2 is 298.5, shown as 299.
  const std::vector<Case> cases = {
      {"a 1920 x 1080 screen is shown at 1280 x 720", 1920, 1080, {}, 1280, 720, {640, 360}, {960, 540}},
      {"a smaller screen is not enlarged", 1024, 768, {}, 1024, 768, {10, 10}, {10, 10}},
      {"a 2560 x 1600 frame", 2560, 1600, {}, 1280, 800, {1280, 800}, {2560, 1600}},
      {"200 x 200 of the 1280 x 720 image is 300 x 300 screen pixels, magnified twice", 1920, 1080,
       {{0, 0, 200, 200}}, 600, 600, {300, 300}, {150, 150}},
      {"the magnification stops at two", 1920, 1080, {{100, 100, 100, 100}}, 300, 300, {0, 0}, {150, 150}},
      {"a wide region is cut to 1280 on its longer side", 3840, 2160, {{0, 0, 1000, 500}}, 1280, 640,
       {1280, 640}, {3000, 1500}},
      {"a zoom of a zoom", 1920, 1080, {{0, 0, 200, 200}, {300, 300, 300, 300}}, 300, 300, {0, 0}, {150, 150}},
      {"a region past the edge stops half a pixel before it", 1920, 1080, {{1180, 620, 500, 500}}, 299, 299,
       {0, 0}, {1770, 930}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = shot::full(c.frame_width, c.frame_height);
    // Each region is in pixels of the view before it, so the order of the zooms matters; with no
    // zooms the full view itself is checked.
    for (const auto& region : c.zooms) {
      auto zoomed = shot::zoom(view, region);
      ASSERT_TRUE(zoomed) << zoomed.error().message;
      view = *zoomed;
    }
    EXPECT_EQ(view.image_width, c.width);
    EXPECT_EQ(view.image_height, c.height);
    const auto at = shot::frame_point(view, c.pixel);
    EXPECT_NEAR(at.x, c.on_frame.x, 1e-9);
    EXPECT_NEAR(at.y, c.on_frame.y, 1e-9);
    // The picture has the size the model is told.
    image::Rgba frame{c.frame_width, c.frame_height,
                      std::vector<std::uint8_t>(std::size_t{c.frame_width} * c.frame_height * 4, 0x80)};
    auto picture = shot::picture(frame, view);
    ASSERT_TRUE(picture) << picture.error().message;
    EXPECT_EQ(picture->width, c.width);
    EXPECT_EQ(picture->height, c.height);
  }
}

// A region is refused when its starting corner lies outside, while one that merely runs past the
// far edge is cut, as the test above shows. With a width of -20 from x 10 the other corner is at
// -10, and that corner is the one named in the message. A width of 5 is below the minimum of 8
// even though the height is ample.
TEST(DesktopShot, RegionsOutsideOrTooSmallAreRefused) {
  const auto full = shot::full(1920, 1080);
  const std::vector<std::pair<surface::Rect, std::string>> cases = {
      {{1280, 0, 10, 10}, "(1280, 0) is outside the screenshot, which is 1280 x 720 pixels."},
      {{-1, 5, 10, 10}, "(-1, 5) is outside the screenshot, which is 1280 x 720 pixels."},
      {{0, 720, 10, 10}, "(0, 720) is outside the screenshot, which is 1280 x 720 pixels."},
      {{10, 10, -20, 10}, "(-10, 20) is outside the screenshot, which is 1280 x 720 pixels."},
      {{10, 10, 5, 100}, "The region is too small; ask for at least 8 x 8 pixels."},
  };
  for (const auto& [region, text] : cases) {
    SCOPED_TRACE(text);
    auto zoomed = shot::zoom(full, region);
    ASSERT_FALSE(zoomed);
    auto error = surface::DriverError::from(zoomed.error());
    // The kind and reason can be read only if the refusal carries a DriverError.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, surface::DriverErrorKind::failed);
    EXPECT_EQ(error->reason, text);
  }
}

}  // namespace
}  // namespace kovra::tools_computer
