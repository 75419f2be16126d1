// The programs where `cmake --install` put them, each reached the way the product reaches it: a
// run of the installed runtime looks at the screen through the installed capture helper (the
// person shares it in the helper's consent dialog) and runs a sandboxed command through the shell
// reaper installed beside the runtime; the installed messaging manifest names what the browser
// starts, which reaches the runtime's extension listener; started where no display answers, it
// offers no desktop tool.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/installed_runtime.hpp"
#include "desktop_session.hpp"
#include "e2e/run_session.hpp"
#include "kovra/platform/sandbox.hpp"
#include "support/fake_provider.hpp"
#include "support/sandbox_guard.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

constexpr std::string_view kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// Every string inside a JSON value, one a line.
std::string texts_in(const json::Value& v) {
  if (v.is_string()) return std::string(v.as_string()) + "\n";
  std::string out;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) out += texts_in(e);
  }
  if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) out += texts_in(e);
  }
  return out;
}

// The command's latest status the model read: the exec call's own answer or a later status read.
std::optional<json::Value> latest_status(const std::string& body, int& reads) {
  std::optional<json::Value> latest = call_output(body, "exec");
  for (reads = 0; auto read = call_output(body, "status_" + std::to_string(reads)); ++reads) latest = read;
  return latest;
}

TEST(InstalledTree, ARunReachesTheCaptureHelperAndTheShellReaper) {
  if (!in_x_session()) GTEST_SKIP() << "needs the X session of scripts/x11-session";
  KOVRA_SKIP_WITHOUT_SANDBOX();
  desktop_testing::Child fixture({KOVRA_FIXTURE_PROGRAM});
  ASSERT_TRUE(desktop_testing::wait_for_window("Kovra fixture"));
  InstalledRuntime installed;
  TempDir workspace;
  FakeProvider provider;
  RunSession session(std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                                      installed.program().string()),
                     installed.data_dir(), provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();

  provider.push(FakeReply::events(call_frames("resp_1", {{"observe", "desktop_observe", json::Object{}},
                                                         {"exec", "exec", json::Object{{"command", "echo hi"}}}})));
  // The sanitized worker may take longer to start than the command's first answer waits: while the
  // command runs, the model reads its status again.
  for (int turn = 0; turn < 40; ++turn) {
    provider.push([](const RecordedRequest& request) {
      if (declared_tools(request.body).empty()) {
        return FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Installed\"})"}));
      }
      int reads = 0;
      const auto status = latest_status(request.body, reads);
      const auto* data = status && status->is_object() ? status->as_object().if_contains("data") : nullptr;
      if (data == nullptr || data->at("status") != json::Value("running") || reads >= 30) {
        return FakeReply::events(answer_frames("resp_done", {"Done."}));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return FakeReply::events(call_frames("resp_s" + std::to_string(reads),
                                           {{"status_" + std::to_string(reads), "process_status",
                                             json::Object{{"id", data->at("id")}}}}));
    });
  }
  auto params = RunSession::shell_params("Look at the screen and say hi", std::string(kFirstRequest), "scoped",
                                         std::filesystem::canonical(workspace.path()));
  params["permissions"].as_object()["desktop"] = true;
  auto started = session.start(params);
  ASSERT_TRUE(started) << session.program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  ASSERT_TRUE(session.event_of(run_id, "device.permission.required")) << session.program().stderr_text();
  ASSERT_TRUE(desktop_testing::press_accessible_button("kovra-consent-dialog", "Share"));
  auto finished = session.event_of(run_id, "run.finished", 90s);
  ASSERT_TRUE(finished) << session.program().stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status"), "completed");

  std::optional<json::Value> observed;
  std::optional<json::Value> exited;
  for (const auto& r : provider.requests()) {
    if (!observed) observed = call_output(r.body, "observe");
    int reads = 0;
    if (auto status = latest_status(r.body, reads)) exited = status;
  }
  ASSERT_TRUE(observed && exited);
  const std::string seen = texts_in(*observed);
  EXPECT_NE(seen.find("button \"Press me\""), std::string::npos) << seen;
  EXPECT_EQ(exited->at("data").at("status"), "exited") << json::to_string(*exited);
  EXPECT_EQ(exited->at("data").at("output"), "hi\n") << json::to_string(*exited);
}

// The next native message the host wrote, as text.
std::optional<std::string> native_message(RuntimeProcess& host) {
  auto header = host.read_bytes(4, 30s);
  if (!header) return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, header->data(), sizeof length);
  return host.read_bytes(length, 30s);
}

// The browser reads the manifest and starts the program it names with the extension's origin
// alone; the runtime's data folder is the one the launcher looks in.
TEST(InstalledTree, TheMessagingManifestStartsAHostThatReachesTheRuntime) {
  std::ifstream file(installed_tree() / "Contents" / "Resources" / "native-host" / "com.kovra.native_host.json");
  std::stringstream text;
  text << file.rdbuf();
  const auto manifest = parse(text.str());
  EXPECT_EQ(manifest.at("name"), "com.kovra.native_host");
  EXPECT_EQ(manifest.at("type"), "stdio");
  const std::filesystem::path launcher(std::string(manifest.at("path").as_string()));
  ASSERT_TRUE(launcher.is_absolute()) << launcher;

  InstalledRuntime installed;
  TempDir config;
  RuntimeProcess runtime({}, {}, installed.program().string());
  auto init = init_params(config.path() / "Kovra");
  init["extension_origins"] = json::Array{json::Value(kOrigin)};
  runtime.send(request("init", "runtime.init", init));
  auto reply = runtime.read_reply(60s);
  ASSERT_TRUE(reply && reply->as_object().contains("result")) << runtime.stderr_text();

  RuntimeProcess host({std::string(kOrigin)}, {"XDG_CONFIG_HOME=" + config.path().string()}, launcher.string());
  EXPECT_EQ(native_message(host).value_or(host.stderr_text()), R"({"event":"connected","protocol_version":1})");
}

// The installed runtime where no display answers (none named, or one nobody serves): no run is
// offered a desktop tool; the status says the machine cannot lend its desktop and may not control
// it; asking to share the screen fails as a setup that could not open, never sent to an
// Accessibility setting; a preview says the machine cannot lend its desktop.
TEST(InstalledTree, WithoutADisplayNoRunIsOfferedTheDesktop) {
  if (!in_x_session()) GTEST_SKIP() << "needs the X session of scripts/x11-session";
  for (const char* display : {"DISPLAY=", "DISPLAY=:31999"}) {
    SCOPED_TRACE(display);
    InstalledRuntime installed;
    FakeProvider provider;
    RunSession session(std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{display},
                                                        installed.program().string()),
                       installed.data_dir(), provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    provider.push(FakeReply::events(answer_frames("resp_1", {"Done."})));
    provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Nothing\"})"})));
    auto params = RunSession::start_params("Look at the screen", std::string(kFirstRequest));
    params["settings"].as_object()["supports_tools"] = true;
    params["settings"].as_object()["supports_vision"] = true;
    params["permissions"].as_object()["desktop"] = true;
    params["permissions"].as_object()["mode"] = "full_access";
    auto started = session.start(params);
    ASSERT_TRUE(started) << session.program().stderr_text();
    ASSERT_TRUE(session.event_of(std::string(started->at("run_id").as_string()), "run.finished"));
    ASSERT_FALSE(provider.requests().empty());
    const auto tools = declared_tools(provider.requests().front().body);
    EXPECT_NE(std::find(tools.begin(), tools.end(), "browser_observe"), tools.end());
    for (const char* desktop : {"desktop_observe", "desktop_action"}) {
      EXPECT_EQ(std::find(tools.begin(), tools.end(), desktop), tools.end()) << desktop;
    }

    const auto status = session.call("native.status", json::Object{});
    ASSERT_TRUE(status && status->as_object().contains("result")) << json::to_string(*status);
    EXPECT_EQ(status->at("result").at("supported"), false);
    EXPECT_EQ(status->at("result").at("control_permitted"), false);
    EXPECT_EQ(status->at("result").at("connected"), false);
    EXPECT_EQ(status->at("result").at("detail"), "Chưa có quyền Trợ năng");
    const auto connect = session.call("native.connect", json::Object{});
    ASSERT_TRUE(connect && connect->as_object().contains("error"));
    EXPECT_EQ(connect->at("error").at("code"), "device_setup_unavailable") << json::to_string(*connect);
    EXPECT_EQ(connect->at("error").at("message"), "Dịch vụ chụp màn hình macOS chưa sẵn sàng. Bạn có thể thử lại sau.");
    const auto observe = session.call("native.observe", json::Object{});
    ASSERT_TRUE(observe && observe->as_object().contains("error"));
    EXPECT_EQ(observe->at("error").at("message"), "Máy này chưa hỗ trợ điều khiển máy tính.")
        << json::to_string(*observe);
  }
}

}  // namespace
}  // namespace kovra::e2e
