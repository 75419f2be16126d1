#pragma once
// The journal of the calls the account's other devices delegate to this one: each call is one row
// of `device_invocations` (see store/device_invocations.hpp), admitted once, dispatched at most
// once and finished with its result exactly once; a delivery that comes again is answered from
// the row, an id reused with other content is refused. While the call runs, its steps go to the
// run journal's step rows, the desktop app sees `device.tool.progress`, and an action that needs
// the person asks with `device.approval.required`.
//
// A delegated run builds one DeviceJournal, one DeviceStepJournal and one DeviceApprover for the
// call, all over the binding the call was admitted under. Every database step is one job of the
// store's runner. Lock order: the database, then the dispatched-call slot, then the profile.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/agent_types/activity.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/host_contract/device_params.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::device_tools {

struct DeviceToolsState;
struct DeviceToolsProfile;

namespace journal_code {
inline constexpr std::string_view kInvalidInvocation = "device_invocation_invalid";
inline constexpr std::string_view kInvalidInvocationText = "Invalid invocation";
inline constexpr std::string_view kNotEnabled = "device_not_enabled";
inline constexpr std::string_view kScopeChanged = "device_scope_changed";
inline constexpr std::string_view kCancelled = "device_invocation_cancelled";
inline constexpr std::string_view kConflict = "device_invocation_conflict";
inline constexpr std::string_view kAlreadyDispatched = "device_invocation_already_dispatched";
inline constexpr std::string_view kReceiptRecorded = "device_receipt_already_recorded";
inline constexpr std::string_view kOutcomeNeedsReconciliation = "device_outcome_requires_reconciliation";
// Refusal codes before dispatch.
inline constexpr std::string_view kCancelledBeforeDispatch = "cancelled_before_dispatch";
inline constexpr std::string_view kToolScopeChanged = "tool_scope_changed";
inline constexpr std::string_view kCapabilityDisabled = "capability_disabled";
inline constexpr std::string_view kCapabilityChanged = "capability_changed";
inline constexpr std::string_view kLostScope = "The delegated invocation lost its scope before dispatch.";
}  // namespace journal_code

// What a call was admitted under: the bound profile's identity, binding generation and grant
// revision. A call whose binding no longer matches the bound profile stops.
struct Binding {
  std::string actor;
  std::string host;
  std::uint64_t generation = 0;
  std::uint64_t grant_revision = 0;

  static Binding of(const DeviceToolsProfile& profile);
  bool matches(const DeviceToolsProfile& profile) const;
  bool operator==(const Binding&) const = default;
};

// The device capabilities a tool needs: the browser tools the browser, the desktop tools the
// computer, every other tool none.
enum class DeviceCapability : std::uint8_t { browser, computer };
std::optional<DeviceCapability> capability_of(std::string_view tool_id);

// The browser or desktop call dispatched last, as the step operations check it: the call's step
// count when its arguments list `actions`, its ids, its binding, and the change counter of its
// capability at dispatch. The dispatched-call slot of DeviceToolsState holds it.
struct ActiveDispatch {
  std::optional<std::uint64_t> total;
  std::string invocation_id;
  std::string run_id;
  std::string tool;
  Binding binding;
  std::uint64_t capability_stamp = 0;
  DeviceCapability capability = DeviceCapability::browser;
  async::CancellationToken cancellation;
};

// Fails with "device_invocation_cancelled" once `cancellation` is cancelled, and with
// "device_scope_changed" when no profile is bound or the bound one no longer matches `binding`.
Result<void> check_scope(DeviceToolsState& state, const Binding& binding, const async::CancellationToken& cancellation);

// Outcome uncertain with {"code":"device_outcome_requires_reconciliation"}: the answer for a call
// whose row holds no result (still running, or interrupted).
agent_core::ToolResult unknown_outcome_result();

// Inside a job: the answer to a delivery of a recorded call, its stored result (the uncertain one
// while it has none) with the steps recorded so far folded in.
Result<agent_core::ToolResult> replayed_result(sqlite::Database& db, const std::optional<std::string>& stored,
                                               std::string_view invocation_id, const json::Value& arguments);

// At start-up, under the store's lock: the calls a previous process admitted and never finished
// can no longer finish, and a remote side asking for them must not wait for ever. A dispatched one
// is finished with the uncertain result (what its repeats answered while it ran), one that never
// reached dispatch with the engine's not-dispatched rejection; both keep their step rows.
Result<void> settle_interrupted(store::Store::Locked& store);

// The rejected result of a native-setup failure (an ObservationFailure): its record followed by
// `executed` false and `stage` "native_setup"; nothing for any other error.
std::optional<agent_core::ToolResult> setup_failure_result(const Error& error);

// The recorded result of the call `scope` names, with its step receipts, normalized for its tool;
// none when no row matches (id, the bound actor, fingerprint) or the row has no result yet.
// "device_invocation_invalid", "device_not_enabled", "device_scope_changed" or a database or JSON
// error.
async::Task<Result<std::optional<json::Value>>> recorded_result(std::shared_ptr<services::RuntimeServices> services,
                                                                std::shared_ptr<DeviceToolsState> state,
                                                                host_contract::DeviceScope scope);

// The newest native-setup rejection recorded for `actor` and `owner`; none when there is none.
async::Task<Result<std::optional<agent_core::ToolResult>>> native_setup_failure(
    std::shared_ptr<services::RuntimeServices> services, std::string actor, std::string owner);

// Whether any call of `actor` and `owner` was a desktop tool.
async::Task<Result<bool>> used_desktop_tools(std::shared_ptr<services::RuntimeServices> services, std::string actor,
                                             std::string owner);

// The journal of one delegated call: admission, dispatch and result, plus the step operations the
// engine's journal port asks of it (without progress events).
class DeviceJournal final : public agent_core::ports::StepJournal {
 public:
  DeviceJournal(std::shared_ptr<services::RuntimeServices> services, std::shared_ptr<DeviceToolsState> state,
                Binding binding, agent_types::activity::Activity activity, async::CancellationToken cancellation);

  // Nothing when the call is new and now recorded `accepted` (it is to run); the recorded result,
  // with its step receipts, when the same call came before. "device_invocation_cancelled",
  // "device_scope_changed", "device_invocation_conflict" or a database or JSON error.
  async::Task<Result<std::optional<agent_core::ToolResult>>> admit(agent_types::Invocation invocation);
  // Moves the call to `dispatching` once, with its resource claim, then publishes "executing".
  // A RejectedBeforeDispatch (cancelled_before_dispatch, tool_scope_changed, capability_disabled),
  // the claim's refusal, "device_invocation_already_dispatched" or a database error.
  async::Task<Result<void>> dispatch(agent_types::Invocation invocation);
  // Stores the result once and settles the call's holds, then publishes "finished".
  // "device_receipt_already_recorded", the settlement's refusal or a database or JSON error.
  async::Task<Result<void>> finish(agent_types::Invocation invocation, agent_core::ToolResult result);
  // Settles the call's holds by its worker's own result, once a worker given up on has ended; the
  // stored result is left as it is. A database error.
  async::Task<Result<void>> settle_abandoned(agent_types::Invocation invocation, agent_core::ToolResult own);

  // The step port: `ready` always succeeds; `begin_step` checks the dispatched call's capability.
  agent_core::ports::Task<Result<void>> ready() override;
  agent_core::ports::Task<Result<void>> begin_step(std::string invocation_id, std::uint64_t index,
                                                   json::Value action) override;
  agent_core::ports::Task<Result<void>> finish_step(std::string invocation_id, std::uint64_t index,
                                                    json::Value receipt) override;
  agent_core::ports::Task<Result<std::vector<agent_core::ports::StepRecord>>> read_steps(
      std::string invocation_id) override;

  const Binding& binding() const { return binding_; }

 private:
  std::shared_ptr<services::RuntimeServices> services_;
  std::shared_ptr<DeviceToolsState> state_;
  Binding binding_;
  agent_types::activity::Activity activity_;
  async::CancellationToken cancellation_;
};

// The step journal a delegated call's tool writes its steps through: the same step rows, each
// begun step checked against the dispatched call's capability, and each step reported to the
// desktop app as `device.tool.progress` ("executing", then "verified" or "reported"). A progress
// event that cannot be stored fails a begun step before it is carried out; after a finished step
// it is logged and the step stands, since its receipt is already recorded.
class DeviceStepJournal final : public agent_core::ports::StepJournal {
 public:
  DeviceStepJournal(std::shared_ptr<services::RuntimeServices> services, std::shared_ptr<DeviceToolsState> state);

  // The capability check of the dispatched call.
  agent_core::ports::Task<Result<void>> ready() override;
  agent_core::ports::Task<Result<void>> begin_step(std::string invocation_id, std::uint64_t index,
                                                   json::Value action) override;
  agent_core::ports::Task<Result<void>> finish_step(std::string invocation_id, std::uint64_t index,
                                                    json::Value receipt) override;
  agent_core::ports::Task<Result<std::vector<agent_core::ports::StepRecord>>> read_steps(
      std::string invocation_id) override;

 private:
  std::shared_ptr<services::RuntimeServices> services_;
  std::shared_ptr<DeviceToolsState> state_;
};

// Asks the remote party to approve one action of a delegated call.
class DeviceApprover {
 public:
  DeviceApprover(std::shared_ptr<services::RuntimeServices> services, std::shared_ptr<DeviceToolsState> state,
                 Binding binding);

  // Publishes `device.approval.required` and waits for the answer `device.tools.approve` gives;
  // true only for a yes. Cancellation, a no or a dropped waiter are false. The binding is checked
  // before and again after the wait: "device_invocation_cancelled" or "device_scope_changed".
  async::Task<Result<bool>> request_approval(agent_types::Invocation invocation, std::string reason,
                                             async::CancellationToken cancellation);

 private:
  std::shared_ptr<services::RuntimeServices> services_;
  std::shared_ptr<DeviceToolsState> state_;
  Binding binding_;
};

// The capability check of the dispatched call `invocation_id`: JournalUnavailable when another
// call (or none) is the dispatched one, the binding's scope check, then "capability_changed" when
// the capability was switched since the dispatch (even when it is on again).
Result<void> check_capability(DeviceToolsState& state, std::uint64_t browser_changes, std::uint64_t computer_changes,
                              std::string_view invocation_id);

// The `device.tool.progress` data of a step of the dispatched call: step index + 1, the total when
// known, and the message "Đang thao tác trên thiết bị · N[/T]".
Result<json::Object> step_progress_data(DeviceToolsState& state, std::string_view invocation_id, std::uint64_t index,
                                        std::string_view phase);

// The text shown while a call waits for the device.
inline constexpr std::string_view kWaitingText = "Đang chờ thiết bị";
// The finished message is this followed by the tool id.
inline constexpr std::string_view kResultReceivedText = "Đã nhận kết quả ";

}  // namespace kovra::runtime::device_tools
