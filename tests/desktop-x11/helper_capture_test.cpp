// The capture helper program in a real X session: the person answers its consent dialog (through
// AT-SPI here, as assistive technology would), and frames of a window painted with known colours
// arrive as the right RGBA bytes.

#include <gtest/gtest.h>

#include <thread>

#include "desktop_session.hpp"
#include "kovra/capture_wire/replies.hpp"

namespace kovra::desktop_testing {
namespace {

// Each test runs the helper as a child process, takes its hello line, sends one-letter commands
// down the pipe and presses a consent button between the "C" command and its reply. Replies are
// read in the order the commands went out, so none may be skipped. A frame is a JSON header line
// followed directly by its raw pixels.
Child start_helper() { return Child({KOVRA_HELPER_PROGRAM}); }

TEST(DesktopCapture, CancelInTheConsentDialogIsTheLastReply) {
  Child helper = start_helper();
  ASSERT_EQ(helper.line(), std::string(capture_wire::kHelloLine));
  helper.send("C");
  ASSERT_TRUE(press_accessible_button("kovra-consent-dialog", "Cancel"));
  EXPECT_EQ(helper.line(),
            R"({"bytes":0,"error":"The user cancelled screen sharing","error_code":"consent_cancelled"})");
  helper.send("F");
  helper.close_input();
  // No line can mean end of output or the time-out, so the exit status below is what shows that
  // the helper ended by itself.
  EXPECT_EQ(helper.line(std::chrono::seconds(5)), std::nullopt);
  EXPECT_EQ(helper.wait(), 0);
}

TEST(DesktopCapture, FramesOfAColouredWindowArriveAsRgba) {
  Child fixture({KOVRA_FIXTURE_PROGRAM, "colours"});
  const auto window = wait_for_window("Kovra colours");
  ASSERT_TRUE(window);

  Child helper = start_helper();
  ASSERT_EQ(helper.line(), std::string(capture_wire::kHelloLine));
  helper.send("C");
  ASSERT_TRUE(press_accessible_button("kovra-consent-dialog", "Share"));
  EXPECT_EQ(
      helper.line(),
      R"({"bytes":0,"displays":[{"height":1080,"name":"Display 1","origin":[0,0],"width":1920}],"scope":"display",)"
      R"("state":"starting"})");

  // The first frames may still show the dialog going away: ask until the fixture's colours show.
  const struct {
    int dx, dy;
    // The explicit length keeps the zero bytes; without it red would stop after its first byte.
    std::string rgba;
  } probes[] = {{100, 100, std::string("\x12\x34\x56\xff", 4)},
                {300, 100, std::string("\xff\x00\x00\xff", 4)},
                {100, 300, std::string("\x00\xff\x00\xff", 4)},
                {300, 300, std::string("\x00\x00\xff\xff", 4)}};
  bool seen = false;
  bool broken = false;
  eventually(
      [&] {
        helper.send("F");
        auto header = helper.header();
        // The assignment yields true, which ends the polling at once; `broken` then tells this
        // stop from a match.
        if (!header) return broken = true;
        if (header->contains("state")) {
          EXPECT_EQ((*header)["state"], "waiting");
          return false;
        }
        EXPECT_EQ((*header)["width"], 1920);
        EXPECT_EQ((*header)["height"], 1080);
        EXPECT_EQ((*header)["format"], "rgba8");
        EXPECT_LT((*header)["age_ms"].to_number<std::int64_t>(), 2000);
        if ((*header)["bytes"] != 1920 * 1080 * 4) return broken = true;
        // The pixels are drained before any are compared, or the next header would be read out of
        // leftover bytes.
        const std::string pixels = helper.raw(1920 * 1080 * 4);
        if (pixels.size() != std::size_t{1920 * 1080 * 4}) return broken = true;
        seen = true;
        for (const auto& p : probes) {
          // Rows are 1920 pixels of 4 bytes: a window at (10, 20) puts probe (100, 100) at (120 *
          // 1920 + 110) * 4 = 922040.
          const std::size_t at = (std::size_t(window->y + p.dy) * 1920 + std::size_t(window->x + p.dx)) * 4;
          if (pixels.substr(at, 4) != p.rgba) seen = false;
        }
        return seen;
      },
      std::chrono::seconds(15), std::chrono::milliseconds(100));
  EXPECT_FALSE(broken) << "a frame did not arrive whole";
  EXPECT_TRUE(seen);
  helper.send("Q");
  EXPECT_EQ(helper.wait(), 0);
}

}  // namespace
}  // namespace kovra::desktop_testing
