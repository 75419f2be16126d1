// Admission, step journal, dispatch guard and terminal receipt of one interactive call.

#include "kovra/runtime/run_host/step_context.hpp"

#include <array>
#include <mutex>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/run_host/journaled_call.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/action_steps.hpp"
#include "kovra/runtime/store/dispatch_authority.hpp"
#include "kovra/runtime/store/queued_inputs.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::Outcome;
using agent_core::invocation::RejectedBeforeDispatch;
using store::Counter;

// What the person or the task changed before the action could be sent: nothing is written.
Result<void> still_wanted(store::Store::Locked& store, services::RuntimeServices& services,
                          const store::invocations::Ids& ids, const async::CancellationToken& cancellation) {
  if (!services.run_control.active_runs.registered(ids.run_id)) {
    return RejectedBeforeDispatch{"task_configuration_changed", std::string(step_text::kConfigurationChanged), nullptr}
        .error();
  }
  static constexpr std::array<std::string_view, 2> kChanges = {"grant", "model"};
  KOVRA_TRY(const bool queued, store::has_pending_input(store, ids.run_id, kChanges));
  if (queued || cancellation.is_cancelled()) {
    return RejectedBeforeDispatch{"task_configuration_changed", std::string(step_text::kConfigurationChanged), nullptr}
        .error();
  }
  return ok();
}

// One transaction: the surface's switch, steering, the authority, then the move to `executing`
// with the action row. A refusal rolls it back.
Result<DispatchAdmission> prepare_admission(store::Store::Locked& store, const store::invocations::Ids& ids,
                                            const json::Value& action, std::uint32_t grant_revision, bool desktop) {
  KOVRA_TRY(auto tx, store.transaction());
  const auto& state = store.state();
  const bool enabled = desktop ? state.capabilities.computer : state.capabilities.browser;
  if (!enabled) {
    return RejectedBeforeDispatch{"capability_disabled", std::string(step_text::kCapabilityDisabled), nullptr}.error();
  }
  DispatchAdmission admission;
  admission.desktop = desktop;
  admission.capability_generation = desktop ? state.computer_changes : state.browser_changes;
  KOVRA_TRY(const bool steering, store::has_pending_input_kind(store, ids.run_id, "steer"));
  if (steering) {
    return RejectedBeforeDispatch{"task_steering_pending", std::string(step_text::kSteeringPending), nullptr}.error();
  }
  KOVRA_TRY(const auto authority, store::dispatch_authority::recheck(store, ids.run_id));
  admission.remote_bound = authority.remote;
  admission.remote_generation = authority.remote_counter;
  admission.task_generation = authority.task_counter;
  admission.skill_generation = authority.skill_counter;
  admission.grant_revision = authority.grant_revision;
  admission.steering_generation = store.state().counters->value(Counter::steering);
  KOVRA_TRY_VOID(journal::invocation::dispatch_steps(store, ids, action, grant_revision));
  KOVRA_TRY_VOID(tx.commit());
  return admission;
}

}  // namespace

std::optional<agent_core::ToolResult> step_refusal(const Error& error) {
  if (auto refused = RejectedBeforeDispatch::from(error)) return refused->result();
  return std::nullopt;
}

LiveGenerations LiveGenerations::of(const store::ConnectionState& state) {
  LiveGenerations live;
  live.task = state.counters->value(Counter::run_state);
  live.remote = state.counters->value(Counter::remote);
  live.skill = state.counters->value(Counter::skill_access);
  live.steering = state.counters->value(Counter::steering);
  live.browser = state.browser_changes;
  live.computer = state.computer_changes;
  return live;
}

std::optional<Error> dispatch_guard(const DispatchAdmission& admission, const LiveGenerations& live) {
  if (live.task != admission.task_generation) {
    return RejectedBeforeDispatch{"task_configuration_changed", std::string(step_text::kStateChanged), nullptr}.error();
  }
  if (admission.remote_bound && live.remote != admission.remote_generation) {
    return RejectedBeforeDispatch{"remote_authority_changed", std::string(step_text::kRemoteChanged), nullptr}.error();
  }
  if (live.skill != admission.skill_generation) {
    return RejectedBeforeDispatch{"skill_authority_changed", std::string(step_text::kSkillChanged), nullptr}.error();
  }
  const std::uint64_t capability = admission.desktop ? live.computer : live.browser;
  if (capability != admission.capability_generation) {
    return RejectedBeforeDispatch{"capability_changed", std::string(step_text::kCapabilityChanged), nullptr}.error();
  }
  if (live.steering != admission.steering_generation) {
    return RejectedBeforeDispatch{"task_steering_pending", std::string(step_text::kSteeringPending), nullptr}.error();
  }
  return std::nullopt;
}

// What one call's step journal keeps, shared by the journal and each of its writes still running.
struct StepState {
  std::shared_ptr<services::RuntimeServices> services;
  store::invocations::Ids ids;
  json::Value action;
  std::uint32_t grant_revision;
  async::CancellationToken cancellation;
  bool desktop;
  bool observation;
  mutable std::mutex lock;
  std::optional<DispatchAdmission> admission;  // under `lock`
  bool dispatched = false;                     // under `lock`

  std::optional<DispatchAdmission> admitted() const {
    std::lock_guard held(lock);
    return admission;
  }
  bool was_dispatched() const {
    std::lock_guard held(lock);
    return dispatched;
  }
};

namespace {

using StepStatePtr = std::shared_ptr<StepState>;

async::Task<Result<void>> admit_action(StepStatePtr state) {
  auto jobs = services::store_jobs(*state->services);
  if (state->observation) {
    auto begun = co_await begin_call(state->services, state->ids.invocation_id);
    if (!begun) co_return std::move(begun).error();
  } else {
    auto work = [services = state->services, ids = state->ids, action = state->action,
                 revision = state->grant_revision, cancellation = state->cancellation,
                 desktop = state->desktop](store::Store::Locked& store) -> Result<DispatchAdmission> {
      KOVRA_TRY_VOID(still_wanted(store, *services, ids, cancellation));
      return prepare_admission(store, ids, action, revision, desktop);
    };
    auto admitted = co_await store::run_job(jobs, store::JobKind::plain, std::move(work));
    if (!admitted) co_return std::move(admitted).error();
    std::lock_guard held(state->lock);
    state->admission = *admitted;
  }
  std::lock_guard held(state->lock);
  state->dispatched = true;
  co_return ok();
}

async::Task<Result<void>> write_intent(StepStatePtr state, std::string invocation, std::size_t index,
                                       json::Value step) {
  const std::optional<DispatchAdmission> admission = state->admitted();
  if (!admission) co_return agent_core::invocation::JournalUnavailable::error();
  // The cancellation, the guard and the intent under one hold of the store, so nothing can move
  // between the check and the intent.
  auto work = [admission = *admission, cancellation = state->cancellation, invocation = std::move(invocation), index,
               step = std::move(step)](store::Store::Locked& store) -> Result<void> {
    if (cancellation.is_cancelled()) {
      return Error::coded(step_text::kCancelledBeforeStep);
    }
    if (auto refusal = dispatch_guard(admission, LiveGenerations::of(store.state()))) return std::move(*refusal);
    return store::steps::begin(store.connection(), invocation, index, step);
  };
  co_return co_await store::run_job(services::store_jobs(*state->services), store::JobKind::plain, std::move(work));
}

async::Task<Result<void>> guard_observation(StepStatePtr state) {
  if (state->cancellation.is_cancelled()) {
    co_return Error::coded(step_text::kCancelledBeforeObservation);
  }
  const std::optional<DispatchAdmission> admission = state->admitted();
  if (!admission) co_return agent_core::invocation::JournalUnavailable::error();
  auto work = [admission = *admission](store::Store::Locked& store) -> Result<void> {
    if (auto refusal = dispatch_guard(admission, LiveGenerations::of(store.state()))) return std::move(*refusal);
    return ok();
  };
  co_return co_await store::run_job(services::store_jobs(*state->services), store::JobKind::read, std::move(work));
}

async::Task<Result<void>> write_receipt(std::shared_ptr<services::RuntimeServices> services, std::string invocation,
                                        std::size_t index, json::Value receipt) {
  auto work = [invocation = std::move(invocation), index, receipt = std::move(receipt)](store::Store::Locked& store) {
    return store::steps::finish(store.connection(), invocation, index, receipt);
  };
  co_return co_await store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(work));
}

async::Task<Result<void>> write_outcome(StepStatePtr state, agent_core::ToolResult result) {
  if (state->observation || !state->was_dispatched()) co_return ok();
  co_return co_await record_receipt(state->services, state->ids.invocation_id, std::move(result),
                                    store::invocations::batch_receipt);
}

}  // namespace

StepContext::StepContext(std::shared_ptr<services::RuntimeServices> services, store::invocations::Ids ids,
                         json::Value action, std::uint32_t grant_revision, async::CancellationToken cancellation,
                         bool desktop, bool observation)
    : state_(std::make_shared<StepState>(std::move(services), std::move(ids), std::move(action), grant_revision,
                                         std::move(cancellation), desktop, observation)) {}

bool StepContext::dispatched() const { return state_->was_dispatched(); }

async::Task<Result<void>> StepContext::admit() { return admit_action(state_); }

async::Task<Result<void>> StepContext::record_intent(std::string invocation, std::size_t index, json::Value step) {
  return write_intent(state_, std::move(invocation), index, std::move(step));
}

async::Task<Result<void>> StepContext::before_observation(std::string) { return guard_observation(state_); }

async::Task<Result<void>> StepContext::record_receipt(std::string invocation, std::size_t index, json::Value receipt) {
  return write_receipt(state_->services, std::move(invocation), index, std::move(receipt));
}

async::Task<Result<void>> StepContext::record_outcome(agent_core::ToolResult result) {
  return write_outcome(state_, std::move(result));
}

}  // namespace kovra::runtime::run_host
