// A delegated browser call end to end: the device's browser package starts the project's browser
// worker (the test worker under node, running Debian's Chromium) with a profile folder of its own
// beside the runtime's, the first call navigates to a page of the test page server and the second
// observes that same page, so both ran in the one package the first call built.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/device_calls.hpp"
#include "e2e/machine_processes.hpp"
#include "support/fake_provider.hpp"
#include "support/page_server.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace dc = device_calls;

constexpr std::string_view kPage =
    "<!doctype html><html><head><title>Lent page</title></head><body><h1>Delegated hello</h1>"
    "<p>Read by a cloud run through this device.</p></body></html>";

TEST(DeviceBrowserE2E, ABrowserCallRunsTheDevicesOwnWorkerAndTheNextCallReusesIt) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Chromium is not installed";
  if (std::string_view(KOVRA_NODE).empty()) GTEST_SKIP() << "node is not installed";
  testing::PageServer pages({{"/lent.html", std::string(kPage)}});
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path workspace = dir.path() / "ws";
  fs::create_directories(workspace);
  kovra::testing::FakeProvider provider;
  json::Object init = dc::account_init();
  init["node"] = KOVRA_NODE;
  init["worker"] = KOVRA_BROWSER_WORKER;
  RunSession session(data, provider, std::move(init));
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  json::Object grant{
      {"version", 3}, {"revision", 1}, {"mode", "scoped"}, {"workspace", fs::canonical(workspace).string()}};
  auto lent = dc::lend(session, true, false, grant);
  ASSERT_TRUE(lent);
  ASSERT_TRUE(lent->tools.contains("browser_action"));
  ASSERT_TRUE(lent->tools.contains("browser_observe"));

  json::Array steps;
  steps.emplace_back(json::Object{{"kind", "navigate"}, {"url", pages.url("/lent.html")}});
  const auto went = session.call("device.tools.execute", lent->execute(dc::invocation_id(1), "cr1", "browser_action",
                                                                       json::Object{{"steps", steps}}));
  ASSERT_TRUE(went && went->as_object().contains("result")) << dc::answer_text(went);
  EXPECT_EQ(went->at("result").at("outcome"), json::Value("succeeded")) << dc::answer_text(went);

  // The device's profile folder, beside the runtime's own and never the same.
  const fs::path cloud_profile = data / "cloud-browser-profile";
  EXPECT_TRUE(fs::is_directory(cloud_profile));
  EXPECT_TRUE(process_running("--user-data-dir=" + cloud_profile.string()));
  EXPECT_FALSE(process_running("--user-data-dir=" + (data / "browser-profile").string()));

  // A fresh worker would show a blank page: the observation sees the page the first call opened.
  const auto looked = session.call("device.tools.execute",
                                   lent->execute(dc::invocation_id(2), "cr1", "browser_observe", json::Object{}));
  ASSERT_TRUE(looked && looked->as_object().contains("result")) << dc::answer_text(looked);
  const std::string seen = json::to_string(looked->at("result"));
  EXPECT_NE(seen.find("Delegated hello"), std::string::npos) << seen;
  EXPECT_EQ(looked->at("result").at("outcome"), json::Value("succeeded")) << seen;

  // The device's browser ends with the program.
  session.program().close_input();
  EXPECT_EQ(session.program().wait_exit(std::chrono::seconds(30)), 0);
  for (int i = 0; i < 100 && process_running("--user-data-dir=" + cloud_profile.string()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(process_running("--user-data-dir=" + cloud_profile.string()));
}

}  // namespace
}  // namespace kovra::e2e
