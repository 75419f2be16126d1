// Cancel, approve and release of delegated invocations.

#include "kovra/runtime/device_tools/run_operations.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kovra/base/async/time_limit.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/device_tools/device_packages.hpp"
#include "kovra/runtime/host_contract/device_params.hpp"
#include "kovra/runtime/store/device_invocations.hpp"
#include "kovra/runtime/store/resource_holds.hpp"

namespace kovra::runtime::device_tools {
namespace {

json::Value answer(std::string_view member, bool value) {
  json::Object out;
  out.emplace(member, value);
  return out;
}

std::optional<DeviceToolsProfile> held_profile(DeviceToolsState& state) {
  std::lock_guard guard(state.profile_lock);
  return state.profile;
}

bool owned_by(DeviceToolsState& state, const std::string& cloud_run_id) {
  std::lock_guard guard(state.owner_lock);
  return state.owner == cloud_run_id;
}

// Under the owner's lock: the run is remembered as released, whether it owns the device or its
// calls are still on their way, so that none of them takes the device after this. When it owns
// the device, its invocations are cancelled and every waiting approval is dropped (its waiter
// reads no answer). False when the run does not own the device.
bool stop_owner_work(DeviceToolsState& state, const ReleasedRuns::Change& remembered) {
  const std::string& cloud_run_id = remembered.run;
  std::lock_guard owner(state.owner_lock);
  state.released.apply(remembered);
  if (state.owner != cloud_run_id) return false;
  {
    std::lock_guard running(state.running_lock);
    for (const auto& [id, entry] : state.running) {
      if (entry.cloud_run_id == cloud_run_id) entry.cancellation.cancel();
    }
  }
  std::map<std::string, std::shared_ptr<services::AnswerSlot>> dropped;
  {
    std::lock_guard approvals(state.approvals_lock);
    dropped.swap(state.approvals);
  }
  for (auto& [id, slot] : dropped) slot->close();
  return true;
}

async::Task<Result<void>> write_released(services::RuntimeServices& services, ReleasedRuns::Change change) {
  auto write = [change = std::move(change)](store::Store::Locked& store) -> Result<void> {
    return store::device_invocations::remember_released(
        store.connection(), {change.run, store::now_rfc3339(), change.forgotten, change.owners});
  };
  auto writing = store::run_job(services::store_jobs(services), store::JobKind::transaction, std::move(write));
  co_return co_await std::move(writing);
}

// Remembers the release in the database first and only then here, where calls look: a write that
// fails fails the release with nothing changed, and the memory never holds what the next start
// would not find. The change is decided under the owner's lock; a call of the run that takes the
// device before the memory holds the release is its owner when the release comes, and stopped.
// True when the run owns the device.
async::Task<Result<bool>> remember_release(OperationContext context, std::string cloud_run_id) {
  auto& state = *context.state;
  auto ordering = state.released_lock.hold();
  auto ordered = co_await std::move(ordering);
  ReleasedRuns::Change change;
  {
    std::lock_guard owner(state.owner_lock);
    change = state.released.remember(cloud_run_id, state.owner == cloud_run_id);
  }
  auto writing = write_released(*context.services, change);
  if (auto written = co_await std::move(writing); !written) co_return std::move(written).error();
  co_return stop_owner_work(state, change);
}

async::Task<Result<void>> hold_job(services::RuntimeServices& services, std::string cloud_run_id, bool mark) {
  auto write = [cloud_run_id = std::move(cloud_run_id), mark](store::Store::Locked& store) -> Result<void> {
    if (!mark) return store::holds::confirm_process_cleanup(store.connection(), cloud_run_id);
    auto marked = store::holds::mark_process_cleanup(store.connection(), cloud_run_id);
    if (!marked) return std::move(marked).error();
    return {};
  };
  auto writing = store::run_job(services::store_jobs(services), store::JobKind::transaction, std::move(write));
  co_return co_await std::move(writing);
}

}  // namespace

async::Task<Result<json::Value>> cancel(OperationContext context, json::Value params) {
  auto request = host_contract::InvocationId::from_value(params);
  if (!request) co_return std::move(request).error();
  cancel_invocation(*context.state, request->id);
  co_return answer("cancel_requested", true);
}

async::Task<Result<json::Value>> approve(OperationContext context, json::Value params) {
  auto request = host_contract::DeviceApprove::from_value(params);
  if (!request) co_return std::move(request).error();
  auto profile = held_profile(*context.state);
  if (!profile) co_return Error::coded("device_not_enabled");
  // The decision is delivered in the same hold of the database that checked it, so a release or
  // a finish in between cannot make it land on another state of the call.
  auto decide = [state = context.state, request = std::move(*request),
                 profile = std::move(*profile)](store::Store::Locked& store) -> Result<void> {
    auto row = store::device_invocations::find(store.connection(), request.id);
    if (!row) return std::move(row).error();
    auto current = store::device_invocations::state_of(store.connection(), request.id);
    if (!current) return std::move(current).error();
    if (!*row || *current != store::device_invocations::kAccepted) return sqlite::no_row_error();
    if ((*row)->actor != profile.actor || (*row)->fingerprint != request.fingerprint) {
      return Error::coded(run_code::kApprovalChanged);
    }
    if (request.grant_revision != profile.grant.revision) return Error::coded(run_code::kGrantChanged);
    std::shared_ptr<services::AnswerSlot> slot;
    {
      std::lock_guard guard(state->approvals_lock);
      const auto it = state->approvals.find(request.id);
      if (it != state->approvals.end()) {
        slot = std::move(it->second);
        state->approvals.erase(it);
      }
    }
    if (slot)
      slot->send(request.approved ? services::ApprovalAnswer::approved_once : services::ApprovalAnswer::rejected);
    return {};
  };
  auto deciding = store::run_job(services::store_jobs(*context.services), store::JobKind::read, std::move(decide));
  if (auto decided = co_await std::move(deciding); !decided) co_return std::move(decided).error();
  co_return answer("resolved", true);
}

async::Task<Result<json::Value>> release(OperationContext context, json::Value params) {
  auto request = host_contract::CloudRun::from_value(params);
  if (!request) co_return std::move(request).error();
  auto clock = async::steady_clock(co_await boost::asio::this_coro::executor);
  auto releasing = release_device(std::move(context), std::move(request->cloud_run_id), std::move(clock));
  auto released = co_await std::move(releasing);
  if (!released) co_return std::move(released).error();
  co_return answer("released", *released);
}

async::Task<Result<bool>> release_device(OperationContext context, std::string cloud_run_id,
                                         std::shared_ptr<const async::Clock> clock) {
  auto& state = *context.state;
  auto remembering = remember_release(context, cloud_run_id);
  auto owned = co_await std::move(remembering);
  if (!owned) co_return std::move(owned).error();
  if (!*owned) co_return false;
  auto locking = state.session_lock.hold();
  auto session = co_await std::move(locking);
  if (!owned_by(state, cloud_run_id)) co_return false;

  auto marking = hold_job(*context.services, cloud_run_id, true);
  if (auto marked = co_await std::move(marking); !marked) co_return std::move(marked).error();
  auto closing = async::within<void>(clock, kReleaseCloseLimit, close_run_sessions(context.state, cloud_run_id));
  auto closed = co_await std::move(closing);
  if (!closed) co_return Error::coded(run_code::kDeadlineElapsed, run_code::kDeadlineElapsedText);
  if (!*closed) co_return std::move(*closed).error();
  auto confirming = hold_job(*context.services, cloud_run_id, false);
  if (auto confirmed = co_await std::move(confirming); !confirmed) co_return std::move(confirmed).error();
  {
    std::lock_guard guard(state.owner_lock);
    state.owner.reset();
  }
  co_return true;
}

}  // namespace kovra::runtime::device_tools
