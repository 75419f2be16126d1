// The computer package of a device without a desktop to lend, over stdio against the real program:
// no X display (and no capture helper beside this build), so configure lends no desktop tool and a
// delegated desktop call is refused as a tool the device does not hold, without asking anyone to
// share a screen. The coding package of the same device keeps working.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/device_calls.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace dc = device_calls;

TEST(DevicePackagesE2E, WithoutAnXDisplayTheComputerLendsNothingAndItsCallsAreNotGranted) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path workspace = dir.path() / "ws";
  fs::create_directories(workspace);
  std::ofstream(workspace / "note.txt") << "lent content\n";
  kovra::testing::FakeProvider provider;
  RunSession session(std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{"DISPLAY="}),
                     data, provider, dc::account_init());
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  json::Object grant{{"version", 3},     {"revision", 1},     {"mode", "scoped"},
                     {"desktop", true},  {"workspace", fs::canonical(workspace).string()}};
  auto lent = dc::lend(session, false, true, grant);
  ASSERT_TRUE(lent);
  EXPECT_FALSE(lent->tools.contains("desktop_observe"));
  EXPECT_FALSE(lent->tools.contains("desktop_action"));
  ASSERT_TRUE(lent->tools.contains("read"));

  lent->tools["desktop_observe"] = dc::desktop_observe_definition();
  const std::string id = dc::invocation_id(1);
  const auto refused =
      session.call("device.tools.execute", lent->execute(id, "cr1", "desktop_observe", json::Object{}));
  ASSERT_TRUE(refused && refused->as_object().contains("error")) << dc::answer_text(refused);
  EXPECT_EQ(refused->at("error").at("message"), json::Value("device_tool_not_granted")) << dc::answer_text(refused);
  for (const auto& progress : dc::progress_of(session, id)) {
    EXPECT_NE(progress.at("phase"), json::Value("permission")) << "no one is asked to share a screen";
  }

  // The same device still lends its files.
  const auto read = session.call(
      "device.tools.execute",
      lent->execute(dc::invocation_id(2), "cr1", "read", json::Object{{"path", (workspace / "note.txt").string()}}));
  ASSERT_TRUE(read && read->as_object().contains("result")) << dc::answer_text(read);
  EXPECT_NE(json::to_string(read->at("result")).find("lent content"), std::string::npos) << dc::answer_text(read);
}

}  // namespace
}  // namespace kovra::e2e
