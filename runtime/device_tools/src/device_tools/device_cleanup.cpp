// The end of the device session: the reset of the binding, the close of the packages under the
// owner's process clean-up hold, the device services' clean-up within its limit, the withdrawal of
// `device.revoke` and the exit.

#include "kovra/runtime/device_tools/device_cleanup.hpp"

#include <cstdlib>

#include "kovra/base/async/time_limit.hpp"
#include "kovra/runtime/computer/capture_grant.hpp"
#include "kovra/runtime/computer/computer_use.hpp"
#include "kovra/runtime/device_tools/device_packages.hpp"
#include "kovra/runtime/device_tools/run_operations.hpp"
#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/runtime/services/test_limits.hpp"
#include "kovra/runtime/store/resource_holds.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::device_tools {
namespace {

std::shared_ptr<const async::Clock> clock_of(const OperationContext& context) {
  return context.services->hosting->clock;
}

// `work` within `limit` of `clock`; past it `late`, and the work is left to end on its own.
async::Task<Result<void>> within(std::shared_ptr<const async::Clock> clock, async::Duration limit,
                                 async::Task<Result<void>> work, Error late) {
  auto waiting = async::within<void>(std::move(clock), limit, std::move(work));
  auto done = co_await std::move(waiting);
  if (!done) co_return late;
  co_return std::move(*done);
}

void cancel_running(DeviceToolsState& state) {
  std::lock_guard guard(state.running_lock);
  for (auto& [id, running] : state.running) running.cancellation.cancel();
}

// Every waiter sees its slot closed: no answer came.
void drop_approvals(DeviceToolsState& state) {
  std::map<std::string, std::shared_ptr<services::AnswerSlot>> dropped;
  {
    std::lock_guard guard(state.approvals_lock);
    dropped.swap(state.approvals);
  }
  for (auto& [id, slot] : dropped) {
    if (slot) slot->close();
  }
}

std::optional<std::string> owner_of(DeviceToolsState& state) {
  std::lock_guard guard(state.owner_lock);
  return state.owner;
}

async::Task<Result<void>> mark_hold(const OperationContext& context, std::string run_id) {
  auto mark = [run_id = std::move(run_id)](store::Store::Locked& store) -> Result<void> {
    KOVRA_TRY_VOID(store::holds::mark_process_cleanup(store.connection(), run_id));
    return ok();
  };
  co_return co_await store::run_job(services::store_jobs(*context.services), store::JobKind::transaction,
                                    std::move(mark));
}

async::Task<Result<void>> confirm_hold(const OperationContext& context, std::string run_id) {
  auto confirm = [run_id = std::move(run_id)](store::Store::Locked& store) {
    return store::holds::confirm_process_cleanup(store.connection(), run_id);
  };
  co_return co_await store::run_job(services::store_jobs(*context.services), store::JobKind::transaction,
                                    std::move(confirm));
}

// The closing half of `end_sessions`, from the wait for the session lock on.
async::Task<Result<void>> close_device_session(OperationContext context) {
  auto state = context.state;
  auto session = co_await state->session_lock.hold();
  const auto owner = owner_of(*state);
  if (owner) {
    auto marked = co_await mark_hold(context, *owner);
    if (!marked) co_return marked;
  }
  auto closing = close_sessions(context);
  auto closed = co_await within(clock_of(context), kSessionCloseLimit, std::move(closing),
                                Error::coded(run_code::kDeadlineElapsed, run_code::kDeadlineElapsedText));
  if (!closed) co_return closed;
  if (owner) {
    auto confirmed = co_await confirm_hold(context, *owner);
    if (!confirmed) co_return confirmed;
  }
  std::lock_guard guard(state->owner_lock);
  state->owner.reset();
  co_return ok();
}

// kDeviceClearLimit, which a test shortens (KOVRA_RUN_TEST_LIMITS device_clear_ms) to see a clean-up
// outlive it.
std::chrono::milliseconds device_clear_limit() {
  return services::test_limit(services::TestLimits::run, "device_clear_ms", kDeviceClearLimit);
}

// Test builds: how much longer the stop of the packages' processes takes, as a process that
// outlives its stop makes it; zero otherwise.
async::Duration extra_stop_time() {
#ifdef KOVRA_DEVICE_TEST_TIMING
  if (const char* text = std::getenv("KOVRA_TEST_DEVICE_STOP_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (end != text && ms > 0) return std::chrono::milliseconds(ms);
  }
#endif
  return async::Duration::zero();
}

async::Task<std::size_t> package_count(std::shared_ptr<DeviceToolsState> state) {
  auto guard = co_await state->packages_lock.hold();
  co_return state->packages ? state->packages->sets.size() : 0;
}

// Both halves of the withdrawal's clean-up, one after the other.
async::Task<Result<void>> withdrawal_cleanup(OperationContext context) {
  auto ending = end_sessions(context);
  if (auto ended = co_await std::move(ending); !ended) co_return ended;
  co_return co_await cleanup(std::move(context), std::nullopt);
}

}  // namespace

async::Task<Result<void>> reset_binding(OperationContext context) {
  {
    std::lock_guard guard(context.state->profile_lock);
    context.state->profile.reset();
  }
  co_return co_await end_sessions(std::move(context));
}

async::Task<Result<void>> end_sessions(OperationContext context) {
  cancel_running(*context.state);
  drop_approvals(*context.state);
  co_return co_await close_device_session(std::move(context));
}

async::Task<Result<void>> close_sessions(OperationContext context) {
  if (const auto extra = extra_stop_time(); extra > async::Duration::zero()) {
    auto counting = package_count(context.state);
    if (co_await std::move(counting) > 0) co_await async::sleep_for(clock_of(context), extra);
  }
  co_return co_await close_all(context.state);
}

async::Task<Result<void>> clear(OperationContext context, std::optional<std::string> run_id) {
  auto clock = clock_of(context);
  auto cleaning = cleanup(std::move(context), std::move(run_id));
  co_return co_await within(
      std::move(clock), device_clear_limit(), std::move(cleaning),
      Error::coded(computer::capture_grant::kUnconfirmedCode, computer::capture_grant::kUnconfirmed));
}

async::Task<Result<json::Value>> revoke_device(OperationContext context) {
  computer::interrupt_computer_use(*context.services);
  {
    std::lock_guard guard(context.state->profile_lock);
    context.state->profile.reset();
  }
  auto clock = clock_of(context);
  auto cleaning = withdrawal_cleanup(context);
  auto cleaned =
      co_await within(std::move(clock), device_clear_limit(), std::move(cleaning),
                      Error::coded(computer::capture_grant::kUnconfirmedCode, computer::capture_grant::kUnconfirmed));
  if (!cleaned) co_return std::move(cleaned).error();
  if (context.services->browser) services::browser::clear_pages(*context.services->browser);
  json::Object answer;
  answer["revoked"] = true;
  co_return json::Value(std::move(answer));
}

async::Task<bool> close_at_exit(OperationContext context) {
  // The wait for a cancelled invocation to give the session back counts too: the exit goes on.
  auto clock = clock_of(context);
  auto ending = end_sessions(std::move(context));
  auto ended = co_await within(std::move(clock), kSessionCloseLimit, std::move(ending),
                               Error::coded(run_code::kDeadlineElapsed, run_code::kDeadlineElapsedText));
  co_return static_cast<bool>(ended);
}

}  // namespace kovra::runtime::device_tools
