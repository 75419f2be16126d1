#pragma once
// Before a delegated call of the `computer` group takes its package, the person must share the
// screen with the runtime's computer session. When the session is not connected, the calls already
// recorded for the same account and cloud run decide: an earlier failed screen-sharing setup
// answers again without asking the person twice; a screen that was shared and is lost since ends
// the desktop session for that cloud run; otherwise the desktop app is told the call waits for the
// person, and the consent dialog asks.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_core/tool_result.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::device_tools {

struct DeviceToolsState;
struct DeviceToolsProfile;

namespace text {
inline constexpr std::string_view kAwaitingScreenShare = "Đang chờ bạn chia sẻ màn hình";
}  // namespace text

// Whether this machine can lend its desktop: the capture helper is installed and the platform
// layer's X11 session is there (a display with XTest, and the accessibility bus).
bool native_available();

// Whether a computer session status says a screen is shared: its `connected` is the boolean true.
bool status_connected(const json::Value& status);

// One delegated computer call, as the readiness step sees it.
struct ComputerCall {
  std::shared_ptr<services::RuntimeServices> services;
  std::shared_ptr<DeviceToolsState> state;
  std::string cloud_run_id;
  std::string invocation_id;
  std::string tool_id;
  agent_types::Invocation invocation;
  async::CancellationToken token;
  // Whether this machine can lend its desktop; tests stand in for the X session here.
  std::function<bool()> lendable = native_available;
};

// On a machine that cannot lend its desktop (`native_available` false) there is nothing to get
// ready, and the call goes on to its package, which holds no desktop tool.
//
// Ends ready (no value), with the result the delegated run returns without running the tool, or
// with the error the run fails with. `profile` is the one the invocation was issued under; it must
// outlive the wait.
async::Task<Result<std::optional<agent_core::ToolResult>>> computer_readiness(const DeviceToolsProfile& profile,
                                                                              ComputerCall call);

}  // namespace kovra::runtime::device_tools
