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

// The notes an observation leaves for the model where it has nothing to list, and a continued list
// that is no longer kept.
TEST_F(DesktopDriverOverFake, ObservationNotesAndAListNoLongerKept) {
  struct Case {
    std::string name;
    std::string scenario;  // empty: no screen is shared
    surface::ObserveRequest request;
    std::vector<std::string> notes;
    std::size_t controls = 0;
    std::string stale;  // the failure, when the observation fails
  };
  surface::ObserveRequest search;
  search.find = "  Nothing here ";
  search.include = surface::Include::controls;
  surface::ObserveRequest blank;
  blank.find = "   ";
  blank.include = surface::Include::controls;
  surface::ObserveRequest more;
  more.more = "p99";
  surface::ObserveRequest shot;
  shot.include = surface::Include::screenshot;
  surface::ObserveRequest listing;
  listing.include = surface::Include::controls;
  const std::vector<Case> cases = {
      {"no focused window", "ax=ok", listing, {"No window has keyboard focus; use focus_window or open."}, 0, ""},
      {"a search without result", "ax=tree", search, {"No control named \"Nothing here\" was found."}, 0, ""},
      {"a search of blanks lists the focused window", "ax=tree", blank, {}, 51, ""},
      {"a page no longer kept", "ax=tree", more, {}, 0, "That list is no longer kept; observe again."},
      {"a screenshot with no screen shared", "", shot,
       {"No display is shared, so there is no screenshot; act by control id and keys."}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DesktopDriver> driver;
    if (c.scenario.empty()) {
      driver = std::make_unique<DesktopDriver>(std::make_shared<DesktopState>(), nullptr, io.get_executor(),
                                               async::CancellationToken(), [] { return std::make_unique<NoApps>(); });
    } else {
      driver = driver_for(c.scenario);
    }
    ASSERT_TRUE(driver);
    auto seen = driver->observe_now(c.request);
    if (!c.stale.empty()) {
      ASSERT_FALSE(seen);
      const auto error = surface::DriverError::from(seen.error());
      ASSERT_TRUE(error) << seen.error().message;
      EXPECT_EQ(error->kind, DriverErrorKind::stale);
      EXPECT_EQ(error->reason, c.stale);
      continue;
    }
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(seen->observation.notes, c.notes);
    EXPECT_EQ(seen->observation.controls.size(), c.controls);
    EXPECT_FALSE(seen->screenshot);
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
