// The Studio request frame over stdio against the real program: names near a Studio method are
// not served as it, the Studio names the desktop app answers itself are refused, the update gate
// holds `studio.core.invoke` back before anything routes it, and params the schema refuses never
// reach the Studio service.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/project_wire.hpp"
#include "e2e/runtime_process.hpp"

namespace kovra::e2e {
namespace {

constexpr std::string_view kInstall = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kInvalid = "Thông tin gửi tới runtime chưa hợp lệ.";

json::Object with_id() { return json::Object{{"id", kInstall}}; }

json::Object invoke_params() {
  return json::Object{{"id", kInstall}, {"action", "notes.list"}, {"arguments", json::Object{}}};
}

TEST(StudioFrameE2E, OnlyExactStudioNamesAreServedAndTheAppsOwnNamesAreRefused) {
  TempDir data;
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);

  // `studio.list` itself is routed to the Studio service: nothing installed yet.
  const auto list = wire.call("studio.list", json::Object{});
  EXPECT_EQ(json::to_string(list.result()), R"({"items":[],"developer_mode":false})");
  for (const std::string& near : std::vector<std::string>{"studio.List", "studio.list ", "studio.lists"}) {
    SCOPED_TRACE(near);
    const auto answer = wire.call(near, json::Object{});
    EXPECT_EQ(answer.code(), "INVALID_REQUEST");
    EXPECT_EQ(answer.message(), kInvalid);
  }

  struct AppMethod {
    std::string method;
    json::Object params;
  };
  const std::vector<AppMethod> app_methods = {
      {"studio.create", json::Object{{"client_request_id", "c1"}, {"name", "Notes"}}},
      {"studio.install", json::Object{}},
      {"studio.export", with_id()},
      {"studio.folder.choose", json::Object{{"id", kInstall}, {"key", "notes"}}},
      {"studio.environment", json::Object{{"locale", "vi"}, {"theme", "dark"}}},
      {"studio.surface.place", json::Object{{"id", kInstall}, {"rect", nullptr}}},
      {"studio.surface.detach", with_id()},
      {"studio.surface.attach", with_id()},
      {"studio.surface.close", with_id()},
  };
  for (const auto& app : app_methods) {
    SCOPED_TRACE(app.method);
    const auto answer = wire.call(app.method, app.params);
    EXPECT_EQ(answer.code(), "feature_unavailable") << json::to_string(answer.reply);
  }
}

TEST(StudioFrameE2E, AnInvokeWaitsForNoUpdateAndIsRefusedWhileOneInstalls) {
  TempDir data;
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());

  // The start's own passes (resuming agents) may still hold the gate's shared side for a moment on
  // a loaded machine, and then `prepare` rightly answers busy: ask again until it is free.
  auto prepared = wire.call("updates.guard", json::Object{{"operation", "prepare"}});
  for (int attempt = 0; attempt < 100 && prepared.ok() && prepared.result().at("busy") == json::Value(true);
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    prepared = wire.call("updates.guard", json::Object{{"operation", "prepare"}});
  }
  ASSERT_TRUE(prepared.ok()) << json::to_string(prepared.reply);
  ASSERT_EQ(prepared.result().at("busy"), json::Value(false)) << json::to_string(prepared.reply);
  const auto held = wire.call("studio.core.invoke", invoke_params());
  EXPECT_EQ(held.code(), "update_installing") << json::to_string(held.reply);
  // The gate holds only the invoke back: another Studio method is routed as ever.
  // The service's own failures are plain errors: RUNTIME_ERROR with the code as the text.
  const auto resolved = wire.call("studio.package.resolve", with_id());
  EXPECT_EQ(resolved.code(), "RUNTIME_ERROR");
  EXPECT_EQ(resolved.message(), "studio_not_installed");

  ASSERT_TRUE(wire.call("updates.guard", json::Object{{"operation", "release"}}).ok());
  // Released, the invoke reaches the Studio service, which knows no such install.
  const auto routed = wire.call("studio.core.invoke", invoke_params());
  EXPECT_EQ(routed.message(), "studio_not_installed") << json::to_string(routed.reply);
}

TEST(StudioFrameE2E, InspectParamsTheSchemaRefusesNeverReachTheService) {
  TempDir data;
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());
  struct Case {
    std::string name;
    json::Value params;
  };
  const std::vector<Case> cases = {
      {"no path", json::Object{}},
      {"an empty path", json::Object{{"path", ""}}},
      {"a path too long", json::Object{{"path", std::string(4097, 'a')}}},
      {"a number", json::Object{{"path", 7}}},
      {"null", json::Object{{"path", nullptr}}},
      {"an undeclared member", json::Object{{"path", "/tmp/a.qxstudio"}, {"force", true}}},
      {"another letter case", json::Object{{"Path", "/tmp/a.qxstudio"}}},
      {"the array form", json::Array{"/tmp/a.qxstudio"}},
      {"text", "/tmp/a.qxstudio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = wire.call("studio.package.inspect", c.params);
    EXPECT_EQ(answer.code(), "INVALID_REQUEST") << json::to_string(answer.reply);
    EXPECT_EQ(answer.message(), kInvalid);
  }
  EXPECT_FALSE(std::filesystem::exists(data.path() / "studios"));
}

}  // namespace
}  // namespace kovra::e2e
