// The desktop driver over a helper stand-in run as a real child: a window brought to the front
// only when the helper saw it come there, and waits that see a text in part of a name, ignoring
// case, and take a look that failed for one that did not see it yet.

#include "kovra/tools_computer/desktop_driver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace kovra::tools_computer {
namespace {

using namespace std::chrono_literals;
namespace surface = tools_common::surface;
using surface::DriverErrorKind;

// The editor's process has no name the waits could match.
class NoApps final : public ScreenApps {
 public:
  std::optional<int> frontmost_pid() override { return std::nullopt; }
  std::optional<int> owner_at(double, double) override { return std::nullopt; }
  std::optional<AppTarget> running_app(int) override { return std::nullopt; }
};

class DesktopDriverOverFake : public ::testing::Test {
 protected:
  // A driver over a helper playing `scenario`, after one observation of its window "Editor".
  std::unique_ptr<DesktopDriver> driver_for(const std::string& scenario) {
    ClientTimes times;
    times.hello = 3s;
    times.connect = 3s;
    times.accessibility = 3s;
    auto started =
        CaptureSession::start(KOVRA_FAKE_HELPER, {"KOVRA_FAKE=" + scenario}, async::CancellationToken(), times);
    EXPECT_TRUE(started) << started.error().message;
    if (!started) return nullptr;
    session = *started;
    auto driver = std::make_unique<DesktopDriver>(std::make_shared<DesktopState>(), session, io.get_executor(),
                                                  async::CancellationToken(),
                                                  [] { return std::make_unique<NoApps>(); });
    return driver;
  }

  boost::asio::io_context io;
  std::shared_ptr<CaptureSession> session;
};

TEST_F(DesktopDriverOverFake, FocusWindowFailsWhenTheWindowDoesNotComeToTheFront) {
  struct Case {
    const char* activate;
    bool brought;
  };
  for (const Case c : {Case{"ok", true}, Case{"behind", false}, Case{"unraised", false}}) {
    SCOPED_TRACE(c.activate);
    auto driver = driver_for(std::string("ax=tree;activate=") + c.activate);
    ASSERT_TRUE(driver);
    auto seen = driver->observe_now(surface::ObserveRequest{});
    ASSERT_TRUE(seen) << seen.error().message;
    ASSERT_FALSE(seen->observation.windows.empty());
    const std::string window = seen->observation.windows.front().id;
    auto done = driver->perform_now(surface::Step{surface::step::FocusWindow{window}});
    if (c.brought) {
      EXPECT_TRUE(done) << done.error().message;
      continue;
    }
    ASSERT_FALSE(done);
    const auto error = surface::DriverError::from(done.error());
    ASSERT_TRUE(error) << done.error().message;
    EXPECT_EQ(error->kind, DriverErrorKind::failed);
    EXPECT_EQ(error->reason, window + " could not be brought to the front.");
  }
}

TEST_F(DesktopDriverOverFake, WaitsSeePartOfANameAndTakeAFailedLookForNotYet) {
  struct Case {
    const char* scenario;
    const char* text;
    bool seen;
  };
  const Case cases[] = {
      {"ax=tree", "EDIT", true},      // part of the window's title
      {"ax=tree", "item 4", true},    // part of a control's name on the first page
      {"ax=tree", "last", true},      // a control's name on the next page
      {"ax=tree", "Nothing", false},  // nowhere
      {"ax=error", "Editor", false},  // the focused window could not be read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " " + c.text);
    auto driver = driver_for(c.scenario);
    ASSERT_TRUE(driver);
    auto seen = driver->appears_now(c.text);
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(*seen, c.seen);
  }
  // Only a session that ended ends the wait.
  auto driver = driver_for("ax=tree");
  ASSERT_TRUE(driver);
  session->token().cancel();
  auto ended = driver->appears_now("Editor");
  ASSERT_FALSE(ended);
  const auto error = surface::DriverError::from(ended.error());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, DriverErrorKind::session_lost);
}

}  // namespace
}  // namespace kovra::tools_computer
