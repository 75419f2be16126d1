// The capture helper byte for byte over its pipes: the greeting, connect with its success and
// three failure codes, frames and the "waiting"/"stopped" replies, the silent end with status 0
// and the "Error: ..." end with status 1.

#include <gtest/gtest.h>

#include "capture-helper/helper_harness.hpp"
#include "kovra/capture_wire/replies.hpp"

namespace kovra::capture_helper {
namespace {

using testing::HelperRun;
using testing::SolidImage;

// Each test scripts a world, runs the helper through HelperRun, writes raw command bytes and
// compares the replies with exact text. The order of calls matters. What the helper meets at
// connect is set before start(), replies are read in the order they were asked for, and input is
// closed before rest(), which reads until the output ends. finish() then joins the thread and
// turns the loop's result into a status and an error text. ConnectedHelper does the greeting and
// connect once for the tests that begin after them.
const std::string kHello = std::string(capture_wire::kHelloLine);

// Inputs holding zero bytes are built with an explicit length, because a plain literal would stop
// at the first zero. In the T cases the four bytes after the letter are a big-endian payload
// length: 4 covers "c1" with its quotes. A zero length, or a length of 5 that takes in a stray x,
// ends the helper with status 0 and no message, unlike an unknown command byte, which gives status
// 1.
TEST(CaptureHelperConformance, EndsWithoutConnecting) {
  struct Case {
    std::string name;
    std::string input;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"input closed at once", "", 0, ""},
      {"quit", "Q", 0, ""},
      {"snapshot before connect", "S", 1, "Error: No capture session"},
      {"frame before connect", std::string("V\0\0\0\0", 5), 1, "Error: No capture session"},
      {"current frame before connect", "F", 1, "Error: No capture session"},
      {"page before connect", std::string("T\0\0\0\x04\"c1\"", 9), 1, "Error: No capture session"},
      {"unknown byte", "Z", 1, "Error: Invalid capture protocol command"},
      {"zero byte", std::string(1, '\0'), 1, "Error: Invalid capture protocol command"},
      {"bad payload length", std::string("T\0\0\0\0", 5), 0, ""},
      {"payload with trailing bytes", std::string("T\0\0\0\x05\"c1\"x", 10), 0, ""},
  };
  // A helper runs its loop once, so each case needs its own.
  for (const auto& c : cases) {
    HelperRun helper;
    helper.start();
    helper.send(c.input);
    helper.close_input();
    // The greeting comes before any command is read, so it is expected even when the input is
    // empty.
    EXPECT_EQ(helper.line(), kHello) << c.name;
    EXPECT_EQ(helper.rest(), "") << c.name;
    const auto ending = helper.finish();
    EXPECT_EQ(ending.status, c.status) << c.name;
    EXPECT_EQ(ending.error, c.error) << c.name;
  }
}

TEST(CaptureHelperConformance, ConnectFailuresAreTheLastReply) {
  struct Case {
    std::string name;
    // Runs before start(), while the helper thread does not exist yet and so cannot read the world
    // half set up.
    std::function<void(platform::ScriptedWorld&)> arrange;
    std::string reply;
  };
  const Case cases[] = {
      {"cancelled", [](platform::ScriptedWorld& w) { w.queue_alert_answer(platform::AlertAnswer::button(1001, {})); },
       R"({"bytes":0,"error":"The user cancelled screen sharing","error_code":"consent_cancelled"})"},
      {"permission missing", [](platform::ScriptedWorld& w) { w.set_capture_access(false, false); },
       R"({"bytes":0,"error":"Allow this application in Privacy & Security → Screen Recording, )"
       R"(then reopen it if macOS asks","error_code":"screen_recording_permission_missing"})"},
      {"stream cannot start",
       [](platform::ScriptedWorld& w) {
         // Consent is given here (1000 is the Share answer, 1001 above is Cancel), so the failure
         // comes from the stream and carries its message unchanged.
         w.queue_alert_answer(platform::AlertAnswer::button(1000, {}));
         w.fail_stream_start("Could not attach ScreenCaptureKit output");
       },
       R"({"bytes":0,"error":"Could not attach ScreenCaptureKit output","error_code":"capture_unavailable"})"},
      {"no display offered", [](platform::ScriptedWorld& w) { w.answer_shareable(std::vector<platform::Display>{}); },
       R"({"bytes":0,"error":"No shareable displays","error_code":"capture_unavailable"})"},
      {"discovery never answers",
       [](platform::ScriptedWorld& w) {
         // Discovery can end only by its timeout here, so the clock has to move while the helper
         // waits.
         w.never_answer_shareable();
         w.set_pump_advances_clock(true);
       },
       R"({"bytes":0,"error":"Timed out discovering shareable displays","error_code":"capture_unavailable"})"},
  };
  for (const auto& c : cases) {
    HelperRun helper;
    c.arrange(helper.world);
    helper.start();
    helper.send("C");
    EXPECT_EQ(helper.line(), kHello) << c.name;
    EXPECT_EQ(helper.line(), c.reply) << c.name;
    helper.send("F");  // never answered: the helper has ended
    helper.close_input();
    EXPECT_EQ(helper.rest(), "") << c.name;
    // A failed connect is reported in the reply alone; the loop itself ends without an error,
    // hence status 0.
    EXPECT_EQ(helper.finish().status, 0) << c.name;
  }
}

// Display 7 is given first, but 3 is the main one, so 3 leads both the dialog and the reply. The
// names "Display 1" and "Display 2" follow that order and not the ids.
TEST(CaptureHelperConformance, ConnectListsSharedDisplaysMainFirst) {
  HelperRun helper;
  helper.world.set_displays({platform::Display{7, "uuid-7", {1920, 0, 1280, 800}, 1},
                             platform::Display{3, "uuid-3", {0, 0, 1920, 1080}, 1}},
                            3);
  // The two ticks answer the checkboxes in the dialog's order, main display first.
  helper.world.queue_alert_answer(platform::AlertAnswer::button(1000, {true, true}));
  helper.start();
  helper.send("C");
  EXPECT_EQ(helper.line(), kHello);
  EXPECT_EQ(helper.line(),
            R"({"bytes":0,"displays":[{"height":1080,"name":"Display 1","origin":[0,0],"width":1920},{"height":800,)"
            R"("name":"Display 2","origin":[1920,0],"width":1280}],"scope":"display","state":"starting"})");
  // Reading the alerts after the connect reply means the dialog is already over.
  const auto alerts = helper.world.alerts_shown();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "Share screen with Kovra");
  EXPECT_EQ(alerts[0].informative, "Select the screens Kovra can view and control.");
  EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Share", "Cancel"}));
  EXPECT_EQ(alerts[0].checkbox_titles,
            (std::vector<std::string>{"Display 1 · 1920 × 1080 (primary)", "Display 2 · 1280 × 800"}));
  // These are the ticks the dialog opened with: only the main display. The scripted answer ticked
  // both, which is why the reply lists two.
  EXPECT_EQ(alerts[0].states, (std::vector<bool>{true, false}));
  EXPECT_TRUE(alerts[0].show_checkboxes);

  // Once connected, C is refused with the same error as an unknown byte, and nothing more is
  // written to the output.
  helper.send("C");  // a second connect
  helper.close_input();
  EXPECT_EQ(helper.rest(), "");
  const auto ending = helper.finish();
  EXPECT_EQ(ending.status, 1);
  EXPECT_EQ(ending.error, "Error: Invalid capture protocol command");
}

// Share with both boxes off does not count as consent, so the dialog is shown again and takes the
// second queued answer. Only display 2 is then shared. It is named "Display 1" because names
// number the shared displays, while its origin stays [800,0].
TEST(CaptureHelperConformance, ShareWithNothingChosenAsksAgain) {
  HelperRun helper;
  helper.world.set_displays(
      {platform::Display{1, "u1", {0, 0, 800, 600}, 1}, platform::Display{2, "u2", {800, 0, 800, 600}, 1}}, 1);
  helper.world.queue_alert_answer(platform::AlertAnswer::button(1000, {false, false}));
  helper.world.queue_alert_answer(platform::AlertAnswer::button(1000, {false, true}));
  helper.start();
  helper.send("C");
  EXPECT_EQ(helper.line(), kHello);
  EXPECT_EQ(
      helper.line(),
      R"({"bytes":0,"displays":[{"height":600,"name":"Display 1","origin":[800,0],"width":800}],"scope":"display",)"
      R"("state":"starting"})");
  EXPECT_EQ(helper.world.alerts_shown().size(), 2u);
  EXPECT_EQ(helper.world.streams_started().at(0).display_id, 2u);
}

// Connects with two tiny displays, both shared, so that whole frames can be compared byte by byte.
// Display 1 is the main one and has index 0; display 2 has index 1.
class ConnectedHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    helper.world.set_displays(
        {platform::Display{1, "u1", {0, 0, 4, 2}, 1}, platform::Display{2, "u2", {4, 0, 2, 2}, 1}}, 1);
    helper.world.queue_alert_answer(platform::AlertAnswer::button(1000, {true, true}));
    helper.start();
    helper.send("C");
    ASSERT_EQ(helper.line(), kHello);
    // Reading this reply also takes it off the pipe, so the first read in a test body gets the
    // answer to that test's own request.
    ASSERT_EQ(helper.header()["state"], "starting");
  }
  HelperRun helper;
};

TEST_F(ConnectedHelper, ServesFramesAsRgbaAndWaitsOtherwise) {
  helper.send("F");
  EXPECT_EQ(helper.line(), R"({"bytes":0,"state":"waiting"})");

  // Each source row is 4 * 4 + 8 = 24 bytes. The reply counts 4 * 2 * 4 = 32 bytes for both rows,
  // so the padding must be dropped.
  SolidImage image(4, 2, /*b=*/10, /*g=*/20, /*r=*/30, /*pad=*/8);
  ASSERT_TRUE(helper.world.deliver(image.complete()));
  // 1.5 seconds stays under the two-second limit, so the frame is still served and both ages read
  // 1500.
  helper.world.clock.advance(std::chrono::milliseconds(1500));
  helper.send(std::string("V\0\0\0\0", 5));
  auto header = helper.header();
  EXPECT_EQ(header["bytes"], 32);
  EXPECT_EQ(header["width"], 4);
  EXPECT_EQ(header["height"], 2);
  EXPECT_EQ(header["format"], "rgba8");
  EXPECT_EQ(header["display_index"], 0);
  EXPECT_EQ(header["age_ms"], 1500);
  EXPECT_EQ(header["pixel_age_ms"], 1500);
  EXPECT_EQ(header["pointer_ready"], false);  // no window list to check pointer input against
  EXPECT_GE(header["frame"].to_number<std::uint64_t>(), 1u);
  // 30, 20, 10 in hexadecimal: red now comes first, where the source image had blue first.
  std::string rgba;
  for (int i = 0; i < 8; ++i) rgba += std::string("\x1e\x14\x0a\xff", 4);
  EXPECT_EQ(helper.raw(32), rgba);

  // An idle status keeps the stored frame current; two seconds without one makes it stale.
  helper.world.clock.advance(std::chrono::milliseconds(600));
  helper.send("F");
  EXPECT_EQ(helper.line(), R"({"bytes":0,"state":"waiting"})");
  // A sample with status 1 and no image renews the frame's age but not that of its pixels: age_ms
  // falls to 0 while pixel_age_ms is 1500 + 600 = 2100.
  helper.world.deliver(platform::CaptureSample{1, std::nullopt, std::nullopt, std::nullopt});
  helper.send("F");
  header = helper.header();
  EXPECT_EQ(header["age_ms"], 0);
  EXPECT_EQ(header["pixel_age_ms"], 2100);
  // The pixels must be taken off the pipe, or the next line() would read them as a header.
  helper.raw(32);

  // Another display: the stream switches and waits for its first frame.
  helper.send(std::string("V\0\0\0\x01", 5));
  EXPECT_EQ(helper.line(), R"({"bytes":0,"state":"waiting"})");
  EXPECT_EQ(helper.world.streams_started().size(), 2u);
  EXPECT_EQ(helper.world.streams_started().back().display_id, 2u);

  // A stopped stream ends the helper at its next turn, the waiting request unanswered.
  helper.world.stop_stream();
  helper.send("F");
  helper.close_input();
  EXPECT_EQ(helper.rest(), "");
  EXPECT_EQ(helper.finish().status, 0);
}

TEST(CaptureHelperConformance, RequestDuringConsentEndsTheAttempt) {
  HelperRun second;
  second.world.queue_alert_answer(platform::AlertAnswer::button(1000, {}));
  // With discovery left open, the S that follows C in the same write is what ends the connect. It
  // gets no reply of its own.
  second.world.never_answer_shareable();
  second.start();
  second.send("CS");
  EXPECT_EQ(second.line(), kHello);
  EXPECT_EQ(second.line(), R"({"bytes":0,"error":"Capture request closed","error_code":"capture_unavailable"})");
  second.close_input();
  EXPECT_EQ(second.rest(), "");
  EXPECT_EQ(second.finish().status, 0);
}

TEST_F(ConnectedHelper, DisplayIndexOutsideTheSharedScopeEndsWithAnError) {
  // The four bytes are a display index. With two shared displays, 0 and 1 are valid and 2 is the
  // first one outside.
  helper.send(std::string("V\0\0\0\x02", 5));
  helper.close_input();
  EXPECT_EQ(helper.rest(), "");
  const auto ending = helper.finish();
  EXPECT_EQ(ending.status, 1);
  EXPECT_EQ(ending.error, "Error: Display is outside the shared scope");
}

TEST_F(ConnectedHelper, ChangedDisplayEndsQuietlyAtTheNextTurn) {
  // Display 1 grows from 4 to 8 wide and display 2 disappears, so the shared scope no longer
  // matches what was agreed.
  helper.world.reconfigure({platform::Display{1, "u1", {0, 0, 8, 2}, 1}});
  helper.close_input();
  EXPECT_EQ(helper.rest(), "");
  EXPECT_EQ(helper.finish().status, 0);
}

TEST_F(ConnectedHelper, InputIsRefusedInItsResultNeverEndingTheHelper) {
  const std::string key = R"({"input":"key","window":"w1","chord":{"key":"Enter","modifiers":[]}})";
  helper.send(capture_wire::payload_command('I', key).value());
  EXPECT_EQ(helper.line(),
            R"({"bytes":0,"result":{"error":"No current evidence from the screen sharing session","executed":false,)"
            R"("outcome":"rejected","status":"rejected"}})");
  helper.send(capture_wire::payload_command('D', key).value());
  EXPECT_EQ(
      helper.line(),
      R"({"bytes":0,"result":{"error":"Input does not match its preflight","executed":false,"outcome":"rejected",)"
      R"("status":"rejected"}})");
  // A pointer kind outside the six is answered too, and the helper reads on.
  const std::string hover =
      R"({"input":"pointer","pointer":{"frame":1,"kind":"hover","origin":{"point":[1,1],"region":[0,0,4,4]}}})";
  const std::string no_evidence =
      R"({"bytes":0,"result":{"error":"No current evidence from the screen sharing session","executed":false,)"
      R"("outcome":"rejected","status":"rejected"}})";
  helper.send(capture_wire::payload_command('I', hover).value());
  EXPECT_EQ(helper.line(), no_evidence);
  // The same key request gets its full answer again, which shows that the refused pointer did not
  // end the loop.
  helper.send(capture_wire::payload_command('I', key).value());
  EXPECT_EQ(helper.line(), no_evidence);
}

TEST_F(ConnectedHelper, StaleEvidenceFailsAccessibilityAndTextRequests) {
  helper.send("W");
  EXPECT_EQ(helper.line(), R"({"bytes":0,"code":"macos_accessibility_unavailable",)"
                           R"("error":"No current evidence from the screen sharing session"})");
  // 0x36 is 54, the exact byte count of the JSON after it; changing the JSON means changing this
  // length.
  helper.send(std::string("E\0\0\0\x36", 5) + R"({"target":"n1","source":"value","offset":0,"limit":10})");
  EXPECT_EQ(
      helper.line(),
      R"({"bytes":0,"code":"text_read_unavailable","error":"No current evidence from the screen sharing session"})");
}

}  // namespace
}  // namespace kovra::capture_helper
