// The capture client against a helper stand-in run as a real child: greetings, consent answers,
// frames and the ways a helper misbehaves (silence, a wrong version, EOF in the middle of a frame,
// a kill, a helper that ignores the end of its input), each ending the session as it should.

#include "kovra/tools_computer/capture_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace kovra::tools_computer {
namespace {

using namespace std::chrono_literals;

// A failed start hands its helper to the session's watcher, which kills it only after the exit
// wait; a program that ended right after such a case would leave the helper running on its own.
// So the program ends once no helper child is left (or after a bound).
class HelpersReaped : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (has_children() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  }

 private:
  // Every thread's children: the sessions start their helpers from whichever thread asks.
  static bool has_children() {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      std::ifstream children(task.path() / "children");
      std::string first;
      if (children >> first) return true;
    }
    return false;
  }
};
[[maybe_unused]] const auto* const kHelpersReaped = ::testing::AddGlobalTestEnvironment(new HelpersReaped);

// Short enough for the silent helpers, long enough for a sanitized helper on a busy machine.
ClientTimes quick() {
  ClientTimes t;
  t.hello = 3s;
  t.connect = 3s;
  t.frame = 4s;
  t.frame_waiting = 300ms;
  t.accessibility = 3s;
  return t;
}

Result<std::shared_ptr<CaptureSession>> start(const std::string& scenario, ClientTimes times = quick()) {
  return CaptureSession::start(KOVRA_FAKE_HELPER, {"KOVRA_FAKE=" + scenario}, async::CancellationToken(), times);
}

// Whether the process is gone (reaped by the session's watcher) within `limit`.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool fires_within(const async::CancellationToken& token, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!token.is_cancelled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return token.is_cancelled();
}

TEST(CaptureClient, SetupFailures) {
  const struct {
    const char* scenario;
    const char* code;
    const char* message;
  } cases[] = {
      {"hello=v11", "computer_session", "Incompatible macOS capture helper"},
      {"hello=none", "computer_session", "deadline has elapsed"},
      {"connect=hang", "computer_session", "deadline has elapsed"},
      {"connect=cancel", "consent_cancelled", "The user cancelled screen sharing"},
      {"connect=error:No display was shared", "computer_session", "No display was shared"},
      {"connect=empty", "computer_session", "Capture helper did not return the granted displays"},
      {"frame=waiting;frame_after=0", "computer_session", "ScreenCaptureKit returned no complete frame"},
      {"frame=float;frame_after=0", "computer_session", "Invalid ScreenCaptureKit frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto session = start(c.scenario);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().code, c.code);
    EXPECT_EQ(session.error().message, c.message);
  }
}

TEST(CaptureClient, ConnectsAndServesFramesAndEvidence) {
  auto session = start("");
  ASSERT_TRUE(session) << session.error().message;
  auto& s = **session;
  ASSERT_EQ(s.displays().size(), 1u);
  EXPECT_EQ(s.displays()[0].name, "Display 1");
  EXPECT_EQ(s.displays()[0].width, 4);
  auto frame = s.frame(0);
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->width, 4u);
  EXPECT_EQ(frame->height, 2u);
  EXPECT_EQ(frame->rgba.size(), 32u);
  EXPECT_EQ(frame->frame, 2u);  // the connect took the first
  EXPECT_TRUE(frame->pointer_ready);
  EXPECT_EQ(s.frame(1).error().message, "Display is outside the shared scope");
  EXPECT_FALSE(s.ended());  // a refusal before the wire keeps the session
  auto evidence = s.evidence('W');
  ASSERT_TRUE(evidence) << evidence.error().message;
  EXPECT_TRUE(evidence->contains("nodes"));
  const pid_t pid = s.pid();
  session->reset();
  EXPECT_TRUE(gone_within(pid, 2s));
}

TEST(CaptureClient, ABrokenExchangeEndsTheSession) {
  const struct {
    const char* scenario;
    char command;
    const char* message;
  } cases[] = {
      {"frame=eof_mid", 'V', "Invalid ScreenCaptureKit pixel buffer"},
      {"ax=float_bytes", 'W', "Unexpected AX response payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto session = start(c.scenario);
    ASSERT_TRUE(session) << session.error().message;
    auto& s = **session;
    const std::string failure = c.command == 'V' ? s.frame(0).error().message : s.evidence('W').error().message;
    EXPECT_EQ(failure, c.message);
    EXPECT_TRUE(s.ended());
    EXPECT_EQ(s.frame(0).error().message, "macOS capture session ended");
    EXPECT_TRUE(gone_within(s.pid(), 2s));
  }
}

TEST(CaptureClient, AHelperThatDiesEndsTheSession) {
  auto session = start("");
  ASSERT_TRUE(session);
  auto& s = **session;
  ::kill(s.pid(), SIGKILL);
  EXPECT_TRUE(fires_within(s.token(), 2s));
  EXPECT_EQ(s.evidence('W').error().message, "macOS capture session ended");
}

TEST(CaptureClient, AHelperThatIgnoresTheEndOfItsInputIsKilled) {
  auto session = start("eof=ignore");
  ASSERT_TRUE(session);
  const pid_t pid = (*session)->pid();
  const auto dropped = std::chrono::steady_clock::now();
  session->reset();
  EXPECT_TRUE(gone_within(pid, 3s));
  // It was given the exit wait before the kill.
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 800ms);
}

TEST(CaptureClient, AbandoningTheConsentEndsTheAttempt) {
  async::CancellationToken abandon;
  ClientTimes times = quick();
  times.connect = 30s;
  std::thread cancel([abandon] {
    std::this_thread::sleep_for(300ms);
    abandon.cancel();
  });
  const auto asked = std::chrono::steady_clock::now();
  auto session = CaptureSession::start(KOVRA_FAKE_HELPER, {"KOVRA_FAKE=connect=hang"}, abandon, times);
  cancel.join();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message, "macOS capture session ended");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

}  // namespace
}  // namespace kovra::tools_computer
