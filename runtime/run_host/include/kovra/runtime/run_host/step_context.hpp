#pragma once
// The journal of one interactive call (a browser or desktop observation or batch) while it runs.
// An action is admitted against the task's live authority in one transaction that moves its
// invocation to `executing` and writes its action row; each step's intent is journaled before the
// step is sent, and refused once anything the admission depended on moved (the task's rows, its
// remote scope, its skill access, the surface's switch in Settings, steering input); each step's
// receipt is written after it; and the action ends with its terminal receipt.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_core/tool_result.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/connection_state.hpp"
#include "kovra/runtime/store/invocations.hpp"
#include "kovra/tools_common/surface_results.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

namespace step_text {
inline constexpr std::string_view kConfigurationChanged = "Task configuration changed before the action was sent.";
inline constexpr std::string_view kCapabilityDisabled = "This capability is disabled in Settings.";
inline constexpr std::string_view kSteeringPending = "New task input must be processed before dispatch.";
inline constexpr std::string_view kStateChanged = "Task state changed before dispatch.";
inline constexpr std::string_view kRemoteChanged = "Remote authority changed before dispatch.";
inline constexpr std::string_view kSkillChanged = "Skill authority changed before dispatch.";
inline constexpr std::string_view kCapabilityChanged = "Device capability changed before dispatch.";
inline constexpr std::string_view kCancelledBeforeStep = "cancelled_before_step_intent";
inline constexpr std::string_view kCancelledBeforeObservation = "cancelled_before_observation";
}  // namespace step_text

// The authority an action was admitted under.
struct DispatchAdmission {
  bool remote_bound = false;
  std::uint64_t remote_generation = 0;
  std::uint64_t task_generation = 0;
  std::uint64_t skill_generation = 0;
  std::uint32_t grant_revision = 0;
  std::uint64_t capability_generation = 0;
  bool desktop = false;
  std::uint64_t steering_generation = 0;
};

// The store's live values an admission is compared with.
struct LiveGenerations {
  std::uint64_t task = 0;
  std::uint64_t remote = 0;
  std::uint64_t skill = 0;
  std::uint64_t browser = 0;
  std::uint64_t computer = 0;
  std::uint64_t steering = 0;

  static LiveGenerations of(const store::ConnectionState& state);
};

// The first thing that moved since the admission, as its refusal: the task, the remote scope (for
// a run acting for remote commands), the skill access, the admitted surface's switch, steering.
std::optional<Error> dispatch_guard(const DispatchAdmission& admission, const LiveGenerations& live);

// A refusal of the admission (or of anything before it) as the result the model reads; none for
// a failure of the machinery.
std::optional<agent_core::ToolResult> step_refusal(const Error& error);

struct StepState;

// Each operation forwards the call's shared state to a coroutine of its own, so a surface driver
// that drops the journal while a write is still under way leaves that write with what it needs.
class StepContext final : public tools_common::surface::StepJournal {
 public:
  StepContext(std::shared_ptr<services::RuntimeServices> services, store::invocations::Ids ids, json::Value action,
              std::uint32_t grant_revision, async::CancellationToken cancellation, bool desktop, bool observation);

  // Moves the invocation to `executing`; for an action also writes its action row and keeps the
  // admission. A refusal is a RejectedBeforeDispatch.
  async::Task<Result<void>> admit();
  // The step's intent, refused on cancellation or once the authority moved.
  async::Task<Result<void>> record_intent(std::string invocation, std::size_t index, json::Value step) override;
  async::Task<Result<void>> record_receipt(std::string invocation, std::size_t index, json::Value receipt) override;
  // The observation after a batch's steps is refused like a step; nothing is written.
  async::Task<Result<void>> before_observation(std::string invocation) override;
  // The action's terminal receipt from the call's outcome; nothing for an observation or for an
  // action that was never admitted.
  async::Task<Result<void>> record_outcome(agent_core::ToolResult result);

  bool dispatched() const;

 private:
  std::shared_ptr<StepState> state_;
};

}  // namespace kovra::runtime::run_host
