#pragma once
// The delegated run of one device tool call: the scope and owner checks, the tool of the group's
// package, the grant the call acts under, and the engine's invocation checks with the device
// invocation journal, up to the recorded result.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_core/tool_result.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/device_tools/device_admission.hpp"
#include "kovra/runtime/services/device_resources.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::device_tools {

struct DeviceToolsState;
struct DeviceToolsProfile;

namespace run_code {
inline constexpr std::string_view kBusy = "device_busy";
inline constexpr std::string_view kRunReleased = "device_run_released";
inline constexpr std::string_view kToolNotGranted = "device_tool_not_granted";
inline constexpr std::string_view kToolGrantChanged = "tool_grant_changed";
inline constexpr std::string_view kToolContractChanged = "tool_contract_changed";
}  // namespace run_code

// What the wait for the device obtained: the device session lock and the claim of the call's
// resources. Both are given back when the run ends.
struct DeviceHold {
  async::AsyncMutex::Guard session;
  std::shared_ptr<services::DeviceResources::Claim> claim;
};

// One call as the runner hands it over.
struct DelegatedCall {
  std::shared_ptr<const DeviceToolsProfile> profile;  // the profile the call was admitted under
  async::CancellationToken cancellation;
  std::string cloud_run_id;
  std::string invocation_id;
  async::Instant admitted_at;  // when the runner registered the call, before it waited
  ToolGroup group = ToolGroup::coding;
  agent_types::Invocation invocation;
  std::shared_ptr<const async::Clock> clock;
  // When the invocation expires, and the token only `device.tools.cancel` and a release fire
  // (`cancellation` is its child, fired by the expiry too): see CallChecks.
  std::optional<async::Instant> expires_at;
  std::optional<async::CancellationToken> cancel_requests;
};

// Runs `call` with what the wait gave (its error is returned unchanged). Errors are coded texts
// ("device_busy", "device_run_released", "device_scope_changed", "device_tool_not_granted", ...)
// or pass through.
async::Task<Result<agent_core::ToolResult>> run_delegated(std::shared_ptr<services::RuntimeServices> services,
                                                          std::shared_ptr<DeviceToolsState> state,
                                                          Result<DeviceHold> wait, DelegatedCall call);

}  // namespace kovra::runtime::device_tools
