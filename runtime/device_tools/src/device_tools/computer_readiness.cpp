// Computer readiness of delegated computer calls, and whether this machine can lend its desktop.

#include "kovra/runtime/device_tools/computer_readiness.hpp"

#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_types/activity.hpp"
#include "kovra/runtime/computer/screen_consent.hpp"
#include "kovra/runtime/device_tools/device_journal.hpp"
#include "kovra/runtime/device_tools/device_records.hpp"
#include "kovra/runtime/device_tools/device_tools_state.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/tools_computer/native.hpp"

namespace kovra::runtime::device_tools {
namespace {

using Readiness = Result<std::optional<agent_core::ToolResult>>;

// The call waits for the person to share the screen.
json::Value permission_progress(const ComputerCall& call) {
  json::Object data;
  data["invocation_id"] = call.invocation_id;
  data["tool"] = call.tool_id;
  data["phase"] = "permission";
  data["message"] = text::kAwaitingScreenShare;
  data["executed"] = false;
  return data;
}

async::Task<bool> session_connected(const std::shared_ptr<services::RuntimeServices>& services) {
  if (!services->computer) co_return false;
  auto status = co_await services->computer->status();
  co_return status && status_connected(*status);
}

// An earlier failed setup of the same cloud run answers this call too, recorded as its own result
// (or the result it already has, for a call that came before).
async::Task<Readiness> answer_with(const DeviceToolsProfile& profile, ComputerCall call,
                                   agent_core::ToolResult stored) {
  agent_core::invocation::normalize(stored, call.invocation.tool.id);
  DeviceJournal journal(call.services, call.state, Binding::of(profile),
                        agent_types::activity::Activity::with_params("use_device", {}), call.token);
  auto admitted = co_await journal.admit(call.invocation);
  if (!admitted) co_return std::move(admitted).error();
  if (*admitted) co_return std::move(*admitted);
  auto finished = co_await journal.finish(call.invocation, stored);
  if (!finished) co_return std::move(finished).error();
  co_return std::optional<agent_core::ToolResult>(std::move(stored));
}

}  // namespace

bool native_available() { return tools_computer::Native::available(); }

bool status_connected(const json::Value& status) { return computer::is_connected(status); }

async::Task<Readiness> computer_readiness(const DeviceToolsProfile& profile, ComputerCall call) {
  if (co_await session_connected(call.services)) co_return std::optional<agent_core::ToolResult>();
  // A machine that cannot lend its desktop has nothing to share: its computer package lends no
  // tool, which refuses the call, and the person is never asked for a screen that cannot be used.
  // The availability asks the X server and the session bus: on the blocking pool.
  bool lendable = false;
  if (call.lendable) lendable = co_await async::run_blocking(call.services->blocking, call.lendable);
  if (!lendable) co_return std::optional<agent_core::ToolResult>();
  auto stored = co_await native_setup_failure(call.services, profile.actor, call.cloud_run_id);
  if (!stored) co_return std::move(stored).error();
  if (*stored) co_return co_await answer_with(profile, std::move(call), std::move(**stored));
  // A screen this cloud run used is gone: the person is not asked again within it.
  auto used = co_await used_desktop_tools(call.services, profile.actor, call.cloud_run_id);
  if (!used) co_return std::move(used).error();
  if (*used) co_return session_ended_error();
  co_await store::publish_event(services::store_jobs(*call.services), std::string("device.tool.progress"),
                                std::string(), call.cloud_run_id, permission_progress(call));
  auto shared = co_await computer::request_consent(call.services, call.token);
  if (!shared) co_return std::move(shared).error();
  co_return std::optional<agent_core::ToolResult>();
}

}  // namespace kovra::runtime::device_tools
