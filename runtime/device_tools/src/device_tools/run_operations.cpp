// Cancel, approve and release of delegated invocations.

#include "kovra/runtime/device_tools/run_operations.hpp"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kovra/base/async/time_limit.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/device_tools/device_packages.hpp"
#include "kovra/runtime/host_contract/device_params.hpp"
#include "kovra/runtime/store/device_invocations.hpp"
#include "kovra/runtime/store/device_profile_rows.hpp"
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
  state.releasing.reset();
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

// Whether the run's calls were admitted here, by any process: the rows of the account's calls.
Result<bool> had_calls(sqlite::Database& db, const std::string& cloud_run_id) {
  KOVRA_TRY(const auto account, store::device_profile::remote_account(db));
  if (!account) return false;
  return store::device_invocations::has_calls(db, *account, cloud_run_id);
}

// Decides how the release of `cloud_run_id` is remembered and writes it, in one transaction. The
// run owned the device when `owned` says so, it holds the device now, or a call of it was
// admitted, also by an earlier process, whose owner this one never knew. From the decision on the
// run is `releasing`: none of its calls takes the device until the memory here holds the change,
// so what was decided is what is applied.
async::Task<Result<ReleasedRuns::Change>> write_released(services::RuntimeServices& services,
                                                         std::shared_ptr<DeviceToolsState> state,
                                                         std::string cloud_run_id, bool owned = false) {
  auto write = [state = std::move(state), cloud_run_id = std::move(cloud_run_id),
                owned](store::Store::Locked& store) -> Result<ReleasedRuns::Change> {
    auto& db = store.connection();
    bool called = owned;
    if (!called) {
      KOVRA_TRY(const bool admitted, had_calls(db, cloud_run_id));
      called = admitted;
    }
    ReleasedRuns::Change change;
    {
      std::lock_guard owner(state->owner_lock);
      change = state->released.remember(cloud_run_id, called || state->owner == cloud_run_id);
      state->releasing = cloud_run_id;
    }
    KOVRA_TRY_VOID(store::device_invocations::remember_released(
        db, {change.run, store::now_rfc3339(), change.forgotten, change.owners}));
    return change;
  };
  auto writing = store::run_job(services::store_jobs(services), store::JobKind::transaction, std::move(write));
  co_return co_await std::move(writing);
}

// A write that failed: the run is not being released any more.
void drop_releasing(DeviceToolsState& state) {
  std::lock_guard owner(state.owner_lock);
  state.releasing.reset();
}

// Test builds (KOVRA_DEVICE_TEST_TIMING): while the file KOVRA_TEST_DEVICE_RELEASE_HOLD names
// exists, a release that wrote what it remembers waits before the memory here takes it, so that a
// test can send a call of the run into that gap; for a minute at most. Nothing otherwise.
async::Task<void> test_release_hold() {
#ifdef KOVRA_DEVICE_TEST_TIMING
  const char* path = std::getenv("KOVRA_TEST_DEVICE_RELEASE_HOLD");
  if (path == nullptr || *path == '\0') co_return;
  auto clock = async::steady_clock(co_await boost::asio::this_coro::executor);
  const auto until = async::after(clock->now(), std::chrono::minutes(1));
  while (::access(path, F_OK) == 0 && clock->now() < until) {
    co_await async::sleep_for(clock, std::chrono::milliseconds(10));
  }
#endif
  co_return;
}

// Remembers the release in the database first and only then here, where calls look: a write that
// fails fails the release with nothing changed, and the memory never holds what the next start
// would not find. True when the run owns the device.
async::Task<Result<bool>> remember_release(OperationContext context, std::string cloud_run_id) {
  auto& state = *context.state;
  auto ordering = state.released_lock.hold();
  auto ordered = co_await std::move(ordering);
  auto writing = write_released(*context.services, context.state, std::move(cloud_run_id));
  auto written = co_await std::move(writing);
  if (!written) {
    drop_releasing(state);
    co_return std::move(written).error();
  }
  co_await test_release_hold();
  co_return stop_owner_work(state, *written);
}

// The change written, made here too.
void apply_written(DeviceToolsState& state, const ReleasedRuns::Change& change) {
  std::lock_guard owner(state.owner_lock);
  state.released.apply(change);
  state.releasing.reset();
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

async::Task<Result<void>> keep_among_owners(OperationContext context, std::string cloud_run_id) {
  auto& state = *context.state;
  auto ordering = state.released_lock.hold();
  auto ordered = co_await std::move(ordering);
  {
    std::lock_guard owner(state.owner_lock);
    if (state.released.owned(cloud_run_id) != std::optional<bool>(false)) co_return ok();
  }
  auto writing = write_released(*context.services, context.state, std::move(cloud_run_id), true);
  auto written = co_await std::move(writing);
  if (!written) {
    drop_releasing(state);
    co_return std::move(written).error();
  }
  apply_written(state, *written);
  co_return ok();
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
