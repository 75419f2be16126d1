// Computer readiness of delegated computer calls while no screen is shared: what the calls already
// recorded for the same account and cloud run decide, and the consent asked otherwise.

#include <gtest/gtest.h>

#include "kovra/runtime/device_tools/computer_readiness.hpp"
#include "kovra/runtime/device_tools/device_tools_state.hpp"
#include "kovra/tools_computer/local_computer.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::device_tools {
namespace {

using testing::MethodFixture;

constexpr std::string_view kSetupFailure =
    R"({"outcome":"rejected","data":{"code":"device_consent_cancelled","executed":false,"stage":"native_setup"}})";

class ComputerReadiness : public ::testing::Test {
 public:
  void SetUp() override {
    // A session that was never shared: its status says not connected.
    f.services->computer = tools_computer::LocalComputer::make(f.runtime.blocking_executor());
    profile.actor = "acct";
    profile.host = "6f1c2a7e-1111-4222-8333-444455556666";
    profile.generation = 5;
    profile.grant.version = 3;
    profile.grant.revision = 2;
    std::lock_guard guard(f.subsystems->device_tools->profile_lock);
    f.subsystems->device_tools->profile = profile;
  }

  // A recorded call of `actor` and `owner` with `tool` and, once finished, `result`.
  void recorded(const std::string& id, const std::string& actor, const std::string& owner, const std::string& tool,
                std::optional<std::string_view> result) {
    const std::string payload = R"({"tool":{"id":")" + tool + R"("}})";
    f.exec("INSERT INTO device_invocations VALUES('" + id + "','fp','" + actor + "','" + owner + "','" + payload +
           "','" + (result ? "finished" : "dispatching") + "'," +
           (result ? "'" + std::string(*result) + "'" : std::string("NULL")) + ",'2026-01-01T00:00:0" +
           id.substr(0, 1) + "+00:00')");
  }

  Result<std::optional<agent_core::ToolResult>> ready(const std::string& cloud_run, const std::string& id) {
    agent_types::Invocation call;
    call.id = id;
    call.run_id = cloud_run;
    call.tool.id = "desktop_observe";
    call.fingerprint = "fp-" + id;
    call.arguments = json::Object{};
    ComputerCall computer{f.services, f.subsystems->device_tools, cloud_run, id, "desktop_observe", call, {}};
    computer.lendable = [this] { return lendable; };
    return f.runtime.block_on(computer_readiness(profile, std::move(computer)));
  }

  std::vector<std::string> permission_events() {
    return f.rows("SELECT run_id||' '||json_extract(payload,'$.phase') FROM runtime_events "
                  "WHERE kind='device.tool.progress' AND json_extract(payload,'$.phase')='permission'");
  }

  MethodFixture f;
  DeviceToolsProfile profile;
  bool lendable = true;  // as under an X session with the capture helper installed
};

TEST_F(ComputerReadiness, AnEarlierFailedSetupOfTheSameRunAnswersWithoutAskingAgain) {
  recorded("1", "acct", "cr1", "desktop_observe", kSetupFailure);
  auto answered = ready("cr1", "2");
  ASSERT_TRUE(answered) << answered.error().message;
  ASSERT_TRUE(*answered);
  EXPECT_EQ(json::to_string((*answered)->data.at("stage")), R"("native_setup")");
  // Recorded as the new call's own result; the person was not asked.
  EXPECT_EQ(f.rows("SELECT state FROM device_invocations WHERE id='2'"), std::vector<std::string>{"finished"});
  EXPECT_TRUE(permission_events().empty());
  // The same call again is answered from its row, unchanged.
  auto again = ready("cr1", "2");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **answered);
}

TEST_F(ComputerReadiness, ALostScreenEndsTheDesktopSessionOfThatRunOnly) {
  recorded("1", "acct", "cr1", "desktop_observe", R"({"outcome":"succeeded","data":{}})");
  auto ended = ready("cr1", "2");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "device_session_ended");
  EXPECT_TRUE(permission_events().empty());
  EXPECT_TRUE(f.rows("SELECT id FROM device_invocations WHERE id='2'").empty());
}

// Rows of another cloud run or another account count for nothing: the call waits for the person,
// and the consent is asked (here refused at once, the computer being off in Settings).
TEST_F(ComputerReadiness, OtherRunsAndAccountsDoNotDecideForThisOne) {
  f.call("capabilities.save", json::Object{{"browser", false}, {"computer", false}});
  recorded("1", "acct", "cr-other", "desktop_observe", kSetupFailure);
  recorded("2", "someone", "cr1", "desktop_action", std::nullopt);
  auto asked = ready("cr1", "3");
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().code, "capability_disabled");
  EXPECT_EQ(permission_events(), std::vector<std::string>{"cr1 permission"});
}

// Without a desktop to lend there is nothing to share: the call goes on to its package, which holds
// no desktop tool, and neither the rows nor the person are asked.
TEST_F(ComputerReadiness, AMachineWithoutADesktopAsksNothing) {
  lendable = false;
  recorded("1", "acct", "cr1", "desktop_observe", R"({"outcome":"succeeded","data":{}})");
  auto ready_now = ready("cr1", "2");
  ASSERT_TRUE(ready_now) << ready_now.error().message;
  EXPECT_FALSE(*ready_now);
  EXPECT_TRUE(permission_events().empty());
}

}  // namespace
}  // namespace kovra::runtime::device_tools
