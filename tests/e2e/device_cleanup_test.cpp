// The end of the device's lending against the real program: `device.revoke` stops the commands the
// account's cloud runs started under bubblewrap and forgets the profile, also when their stop is
// overdue (then it says the clean-up is unconfirmed, after its limit); and a new binding or a
// suspension ends what the old generation left running.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "e2e/machine_processes.hpp"
#include "e2e/project_wire.hpp"
#include "kovra/base/canonical_json.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/platform/sandbox.hpp"
#include "support/sandbox_guard.hpp"

namespace kovra::e2e::device_cleanup {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHost = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const json::Object kAccount{{"workspace_id", "workspace:1b4e28ba-2fa1-11d2-883f-0016d3cca427"}, {"account_scope", "A"}};

std::string in_a_minute() {
  const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::seconds(60));
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The legacy fingerprint: the payload's keys sorted, compact, SHA-256 in hex.
std::string fingerprint(std::string_view cloud_run, const json::Value& tool, const json::Value& arguments,
                        std::uint64_t revision) {
  json::Object payload{{"version", 1}, {"cloud_run_id", cloud_run}, {"tool", tool},
                       {"arguments", arguments}, {"host_id", kHost}, {"grant_revision", revision}};
  std::string text;
  EXPECT_TRUE(json::write_canonical(text, payload));
  return sha256_hex(text);
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds patience = std::chrono::seconds(10)) {
  const auto end = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class DeviceCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRA_SKIP_WITHOUT_SANDBOX();
    folder = fs::canonical(project.path());
  }

  std::unique_ptr<ProjectWire> start(std::vector<std::string> env = {}) {
    auto wire = std::make_unique<ProjectWire>(data.path(), kAccount, std::string(), std::move(env));
    EXPECT_TRUE(wire->initialised()) << json::to_string(wire->init_reply);
    return wire;
  }

  // Lends files and the sandboxed shell in `folder`; answers the `exec` contract as lent.
  json::Value configure(ProjectWire& wire) {
    json::Object grant{{"version", 3},   {"revision", 1},          {"mode", "scoped"},
                       {"origins", json::Array{}}, {"desktop", false}, {"mcp_tools", json::Array{}},
                       {"workspace", folder.string()}, {"shell", "sandbox"}, {"network", false}};
    auto configured = wire.call("device.tools.configure", json::Object{{"host_id", kHost}, {"permissions", grant}});
    EXPECT_TRUE(configured.ok()) << json::to_string(configured.reply);
    if (!configured.ok()) return nullptr;
    revision = configured.result().at("grant_revision").to_number<std::uint64_t>();
    for (const auto& tool : configured.result().at("tools").as_array()) {
      if (tool.at("id") == json::Value("exec")) return tool;
    }
    ADD_FAILURE() << "no exec lent: " << json::to_string(configured.reply);
    return nullptr;
  }

  ProjectAnswer bind(ProjectWire& wire, std::string_view method, std::uint64_t generation) {
    return wire.call(method, json::Object{{"generation", generation}});
  }

  // Starts `command` for `cloud_run` under `generation`; the command runs on after the answer.
  ProjectAnswer exec(ProjectWire& wire, const json::Value& tool, std::string_view id, std::string_view cloud_run,
                     std::uint64_t generation, const std::string& command) {
    const json::Value arguments = json::Object{{"command", command}};
    json::Object params{{"id", id},
                        {"host_id", kHost},
                        {"generation", generation},
                        {"grant_revision", revision},
                        {"fingerprint", fingerprint(cloud_run, tool, arguments, revision)},
                        {"cloud_run_id", cloud_run},
                        {"expires_at", in_a_minute()},
                        {"tool", tool},
                        {"arguments", arguments}};
    return wire.call("device.tools.execute", std::move(params));
  }

  std::string owner(ProjectWire& wire) {
    auto status = wire.call("device.tools.status", json::Object{});
    EXPECT_TRUE(status.ok()) << json::to_string(status.reply);
    return status.ok() ? json::to_string(status.result().at("owner")) : std::string();
  }

  // Configures, binds 5 and starts `sleeper` for cloud run cr1.
  void lend_and_start(ProjectWire& wire, const std::string& sleeper) {
    const auto tool = configure(wire);
    ASSERT_FALSE(tool.is_null());
    ASSERT_TRUE(bind(wire, "device.tools.bind", 5).ok());
    auto started = exec(wire, tool, "0b8f3a52-2c1e-4d7a-9e61-5f3b2a1c0d01", "cr1", 5, "exec " + sleeper);
    ASSERT_TRUE(started.ok()) << json::to_string(started.reply);
    ASSERT_TRUE(eventually([&] { return process_running(sleeper); })) << json::to_string(started.reply);
  }

  TempDir data;
  TempDir project;
  fs::path folder;
  std::uint64_t revision = 0;
};

TEST_F(DeviceCleanup, RevokeStopsTheLentCommandsAndForgetsTheProfile) {
  const std::string sleeper = own_sleep(301);
  {
    auto wire = start();
    lend_and_start(*wire, sleeper);
    auto revoked = wire->call("device.revoke", json::Object{});
    ASSERT_TRUE(revoked.ok()) << json::to_string(revoked.reply);
    EXPECT_EQ(json::to_string(revoked.result()), R"({"revoked":true})");
    EXPECT_TRUE(eventually([&] { return !process_running(sleeper); }));
    // The revision counter only grows: it stays for the next configure.
    auto status = wire->call("device.tools.status", json::Object{});
    EXPECT_EQ(json::to_string(status.result()), R"({"owner":null,"enabled":false,"grant_revision":1})");
    // Nothing lent, nothing revoked: the request does it all again and answers the same.
    EXPECT_EQ(json::to_string(wire->call("device.revoke", json::Object{}).result()), R"({"revoked":true})");
  }
  auto again = start();
  auto status = again->call("device.tools.status", json::Object{});
  EXPECT_EQ(json::to_string(status.result()), R"({"owner":null,"enabled":false,"grant_revision":1})");
}

TEST_F(DeviceCleanup, ARevokeWhoseCommandsOutliveTheirStopIsUnconfirmedAfterItsLimit) {
  const std::string sleeper = own_sleep(302);
  // The withdrawal's limit (8 s) shortened to 2 s, and the stop of the lent command made to take
  // 4 s: past it.
  auto wire = start({"KOVRA_RUN_TEST_LIMITS=device_clear_ms=2000", "KOVRA_TEST_DEVICE_STOP_MS=4000"});
  lend_and_start(*wire, sleeper);
  const auto asked = Clock::now();
  auto revoked = wire->call("device.revoke", json::Object{});
  const auto waited = Clock::now() - asked;
  // The answer itself tells that the limit, not the stop, ended the wait: a clean-up that had ended
  // would have confirmed it. The limit's own length is the unit tests' (on a hand-moved clock);
  // here it is only seen not to be cut short.
  EXPECT_EQ(revoked.code(), "RUNTIME_ERROR") << json::to_string(revoked.reply);
  EXPECT_EQ(revoked.message(), "Device cleanup is unconfirmed");
  EXPECT_GE(waited, std::chrono::seconds(2));
  // The profile went first and stays gone; the late stop still ends the command.
  auto status = wire->call("device.tools.status", json::Object{});
  EXPECT_EQ(status.result().at("enabled"), json::Value(false));
  EXPECT_TRUE(eventually([&] { return !process_running(sleeper); }, std::chrono::seconds(20)));
}

TEST_F(DeviceCleanup, ANewGenerationEndsWhatTheOldOneLeftRunning) {
  const std::string first = own_sleep(303);
  const std::string second = own_sleep(304);
  auto wire = start();
  lend_and_start(*wire, first);
  EXPECT_EQ(owner(*wire), R"("cr1")");

  // The same generation again is no new binding.
  ASSERT_TRUE(bind(*wire, "device.tools.bind", 5).ok());
  EXPECT_TRUE(process_running(first));
  EXPECT_EQ(owner(*wire), R"("cr1")");

  auto rebound = bind(*wire, "device.tools.bind", 6);
  ASSERT_TRUE(rebound.ok()) << json::to_string(rebound.reply);
  EXPECT_TRUE(eventually([&] { return !process_running(first); }));
  EXPECT_EQ(owner(*wire), "null");

  // Suspending another generation leaves the current one alone; suspending it ends its sessions.
  const auto tool = configure(*wire);
  ASSERT_TRUE(bind(*wire, "device.tools.bind", 6).ok());
  auto started = exec(*wire, tool, "0b8f3a52-2c1e-4d7a-9e61-5f3b2a1c0d02", "cr2", 6, "exec " + second);
  ASSERT_TRUE(started.ok()) << json::to_string(started.reply);
  ASSERT_TRUE(eventually([&] { return process_running(second); }));
  auto other = bind(*wire, "device.tools.suspend", 5);
  EXPECT_EQ(json::to_string(other.result()), R"({"suspended":false})");
  EXPECT_TRUE(process_running(second));
  auto suspended = bind(*wire, "device.tools.suspend", 6);
  EXPECT_EQ(json::to_string(suspended.result()), R"({"suspended":true})");
  EXPECT_TRUE(eventually([&] { return !process_running(second); }));
  EXPECT_EQ(owner(*wire), "null");
}

}  // namespace
}  // namespace kovra::e2e::device_cleanup
