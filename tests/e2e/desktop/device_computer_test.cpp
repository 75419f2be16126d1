// Delegated desktop calls under the X session, against the installed runtime, the real capture
// helper and the project's GTK 3 application: the first `desktop_observe` of a cloud run tells the
// desktop app it waits for the screen and opens the consent dialog. Refused, the refusal answers
// the next call of the same cloud run without asking again; shared (for another cloud run, after
// the first is released), the call observes the application.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "desktop/installed_runtime.hpp"
#include "desktop_session.hpp"
#include "e2e/device_calls.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace dc = device_calls;

class DeviceComputer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_x_session()) GTEST_SKIP() << "needs the X session of scripts/x11-session";
    fixture = std::make_unique<desktop_testing::Child>(std::vector<std::string>{KOVRA_FIXTURE_PROGRAM});
    ASSERT_TRUE(desktop_testing::wait_for_window("Kovra fixture"));
    fs::create_directories(workspace);
    session = std::make_unique<RunSession>(
        std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                         installed.program().string()),
        installed.data_dir(), provider, dc::account_init());
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
    json::Object grant{{"version", 3},    {"revision", 1}, {"mode", "scoped"},
                       {"desktop", true}, {"workspace", fs::canonical(workspace).string()}};
    lent = dc::lend(*session, false, true, grant);
    ASSERT_TRUE(lent);
    ASSERT_TRUE(lent->tools.contains("desktop_observe"));
  }

  // Sends a `desktop_observe` of `cloud_run`; the request's id.
  std::string observe(int n, const std::string& cloud_run) {
    const std::string request_id = "observe-" + std::to_string(n);
    session->program().send(
        request(request_id, "device.tools.execute",
                lent->execute(dc::invocation_id(n), cloud_run, "desktop_observe", json::Object{})));
    return request_id;
  }

  // Reads until the call `n` announces that it waits for the person to share the screen.
  bool waits_for_screen(int n) {
    const std::string id = dc::invocation_id(n);
    auto seen = session->read_until([&](const json::Value& line) {
      const auto* event = line.as_object().if_contains("event");
      if (event == nullptr || event->at("kind") != json::Value("device.tool.progress")) return false;
      const auto& data = event->at("data");
      return data.at("invocation_id") == json::Value(id) && data.at("phase") == json::Value("permission");
    });
    if (!seen) return false;
    const auto& data = seen->at("event").at("data");
    EXPECT_EQ(data.at("message"), json::Value("Đang chờ bạn chia sẻ màn hình"));
    EXPECT_EQ(data.at("executed"), json::Value(false));
    EXPECT_EQ(data.at("tool"), json::Value("desktop_observe"));
    return true;
  }

  std::unique_ptr<desktop_testing::Child> fixture;
  InstalledRuntime installed;
  TempDir dir;
  fs::path workspace = dir.path() / "ws";
  kovra::testing::FakeProvider provider;
  std::unique_ptr<RunSession> session;
  std::optional<dc::Lent> lent;
};

TEST_F(DeviceComputer, TheFirstCallAsksForTheScreenARefusalIsKeptAndAShareObservesTheApplication) {
  // Refused: the call is answered with the setup failure, recorded for the cloud run.
  const auto first = observe(1, "cr1");
  ASSERT_TRUE(waits_for_screen(1)) << session->program().stderr_text();
  ASSERT_TRUE(desktop_testing::press_accessible_button("kovra-consent-dialog", "Cancel"));
  const auto refused = session->reply_to(first);
  ASSERT_TRUE(refused && refused->as_object().contains("result")) << dc::answer_text(refused);
  EXPECT_EQ(refused->at("result").at("outcome"), json::Value("rejected")) << dc::answer_text(refused);
  EXPECT_EQ(refused->at("result").at("data").at("stage"), json::Value("native_setup")) << dc::answer_text(refused);

  // The same cloud run again: the kept refusal, and no one is asked.
  const auto second = observe(2, "cr1");
  const auto kept = session->reply_to(second);
  ASSERT_TRUE(kept && kept->as_object().contains("result")) << dc::answer_text(kept);
  EXPECT_EQ(kept->at("result").at("data").at("code"), refused->at("result").at("data").at("code"));
  EXPECT_EQ(kept->at("result").at("data").at("stage"), json::Value("native_setup"));
  EXPECT_TRUE(dc::progress_of(*session, dc::invocation_id(2)).size() <= 1) << "only the finished step is reported";
  for (const auto& progress : dc::progress_of(*session, dc::invocation_id(2))) {
    EXPECT_NE(progress.at("phase"), json::Value("permission"));
  }

  // Another cloud run, once the first let the device go, is asked afresh; shared, it observes.
  ASSERT_EQ(dc::answer_text(session->call("device.tools.release", json::Object{{"cloud_run_id", "cr1"}})),
            R"({"released":true})");
  const auto third = observe(3, "cr2");
  ASSERT_TRUE(waits_for_screen(3)) << session->program().stderr_text();
  ASSERT_TRUE(desktop_testing::press_accessible_button("kovra-consent-dialog", "Share"));
  const auto observed = session->reply_to(third);
  ASSERT_TRUE(observed && observed->as_object().contains("result")) << dc::answer_text(observed);
  const std::string seen = json::to_string(observed->at("result"));
  EXPECT_EQ(observed->at("result").at("outcome"), json::Value("succeeded")) << seen;
  EXPECT_NE(seen.find("Press me"), std::string::npos) << seen;
}

// The installed runtime with its capture helper, but started without the X display: the machine
// has no desktop to lend, so configure lends no desktop tool and the call is not granted; no
// consent dialog opens.
TEST(DeviceComputerWithoutDisplay, LendsNoDesktopToolAndRefusesItsCalls) {
  if (!in_x_session()) GTEST_SKIP() << "needs the X session of scripts/x11-session";
  InstalledRuntime installed;
  TempDir dir;
  const fs::path workspace = dir.path() / "ws";
  fs::create_directories(workspace);
  kovra::testing::FakeProvider provider;
  RunSession session(std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{"DISPLAY="},
                                                      installed.program().string()),
                     installed.data_dir(), provider, dc::account_init());
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  json::Object grant{{"version", 3},    {"revision", 1}, {"mode", "scoped"},
                     {"desktop", true}, {"workspace", fs::canonical(workspace).string()}};
  auto lent = dc::lend(session, false, true, grant);
  ASSERT_TRUE(lent);
  EXPECT_FALSE(lent->tools.contains("desktop_observe"));
  EXPECT_FALSE(lent->tools.contains("desktop_action"));
  lent->tools["desktop_observe"] = dc::desktop_observe_definition();
  const std::string id = dc::invocation_id(1);
  const auto refused =
      session.call("device.tools.execute", lent->execute(id, "cr1", "desktop_observe", json::Object{}));
  ASSERT_TRUE(refused && refused->as_object().contains("error")) << dc::answer_text(refused);
  EXPECT_EQ(refused->at("error").at("message"), json::Value("device_tool_not_granted")) << dc::answer_text(refused);
  for (const auto& progress : dc::progress_of(session, id)) EXPECT_NE(progress.at("phase"), json::Value("permission"));
}

}  // namespace
}  // namespace kovra::e2e
