// The desktop driver's pointer steps up to the helper: what is refused before any frame is taken
// or anything is sent, with the kind that tells the model what to do next.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "kovra/tools_computer/desktop_driver.hpp"

namespace kovra::tools_computer {
namespace {

namespace surface = tools_common::surface;
namespace step = tools_common::surface::step;
using surface::DriverErrorKind;

// Runs one pointer step per case through DesktopDriver::perform_now and checks the outcome it
// reports. Each case gets a fresh DesktopState, so nothing carries over from the case before. The
// state holds a shot where the case asks for one, and its controls stay empty, which is why an id
// such as c4 is unknown. The driver's second argument is null in all the cases, so no expected
// outcome may depend on a real object there.
TEST(DesktopPointer, StepsRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    bool screenshot;  // a 1280 x 720 screenshot of a 1920 x 1080 display was shown
    surface::Step step;
    std::optional<DriverErrorKind> kind;  // none: the step succeeds
    std::string reason;
  };
  // Bounds are half open: x runs from 0 up to but not including 1280, so 1280 and -0.5 are both
  // refused. A bad pixel at a drag's end is reported even when its starting control is unknown
  // too. A step at a control needs no screenshot, so the double click at c4 fails as stale, not as
  // unsupported.
  const std::vector<Case> cases = {
      {"no screenshot yet", false, {step::Click{10, 10, {}}}, DriverErrorKind::unsupported,
       "Pointer steps use pixels of a screenshot, and none has been shown yet. Call desktop_observe with "
       "include=both, then use its pixels."},
      {"right edge", true, {step::Click{1280, 5, {}}}, DriverErrorKind::failed,
       "(1280, 5) is outside the screenshot, which is 1280 x 720 pixels."},
      {"negative fraction", true, {step::Move{-0.5, 3.25, std::nullopt}}, DriverErrorKind::failed,
       "(-0.5, 3.25) is outside the screenshot, which is 1280 x 720 pixels."},
      {"drag ends outside", true, {step::Drag{{10, 10}, {10, 720}, {}, std::nullopt, std::nullopt}},
       DriverErrorKind::failed, "(10, 720) is outside the screenshot, which is 1280 x 720 pixels."},
      {"by a control the observation does not hold", false, {step::DoubleClick{0, 0, {}, "c4"}},
       DriverErrorKind::stale, "There is no control or window \"c4\" in the latest observation."},
      {"drag from a control to pixels", true, {step::Drag{{10, 10}, {10, 720}, {}, "c4", std::nullopt}},
       DriverErrorKind::failed, "(10, 720) is outside the screenshot, which is 1280 x 720 pixels."},
      {"sideways", true, {step::Scroll{10, 10, 1, 0, {}}}, DriverErrorKind::unsupported,
       "Sideways scrolling is not available on this desktop; scroll with dy, or use keys."},
      {"too far", true, {step::Scroll{10, 10, 0, 126, {}}}, DriverErrorKind::failed,
       "scroll moves at most 125 steps at a time."},
      {"nothing to scroll", true, {step::Scroll{10, 10, 0, 0, {}}}, std::nullopt, ""},
      {"no shared screen left", true, {step::Click{10, 10, {}}}, DriverErrorKind::session_lost,
       "Screen sharing ended."},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<DesktopState>();
    if (c.screenshot) state->shot = shot::full(1920, 1080);
    DesktopDriver driver(state, nullptr, io.get_executor(), async::CancellationToken());
    auto done = driver.perform_now(c.step);
    // The one case without a kind is the scroll by 0 and 0, which must succeed and not fail for
    // want of a screen.
    if (!c.kind) {
      EXPECT_TRUE(done) << done.error().message;
      continue;
    }
    ASSERT_FALSE(done);
    auto error = surface::DriverError::from(done.error());
    // An error without a DriverError inside has no kind to compare, so the test stops before
    // reading its fields.
    ASSERT_TRUE(error) << done.error().message;
    EXPECT_EQ(error->kind, *c.kind);
    EXPECT_EQ(error->reason, c.reason);
  }
}

}  // namespace
}  // namespace kovra::tools_computer
