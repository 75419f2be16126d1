// updates.guard: whether the runtime is busy, preparing and ending an install, and the desktop
// update policy.

#include "kovra/runtime/device_tools/device_tools_state.hpp"
#include "kovra/runtime/host_contract/update_guard.hpp"
#include "kovra/runtime/run_host/run_records.hpp"
#include "kovra/runtime/session/prepared_start.hpp"
#include "kovra/runtime/store/store.hpp"
#include "kovra/runtime/transport/flag_reply.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

bool runs_active(services::RunControl& control) {
  std::lock_guard runs(control.active_runs.lock);
  if (!control.active_runs.runs.empty()) return true;
  std::lock_guard starting(control.starting_lock);
  return !control.starting.empty();
}

// The busy check, one read job; `prepare` sets `installing` when nothing is busy, under the write
// side. A cloud run holding the lent device counts as a run.
Result<bool> busy_check(store::Store::Locked& store, services::RuntimeServices& services,
                        device_tools::DeviceToolsState* lent, bool prepare) {
  auto& control = services.run_control;
  auto exclusive = control.update_gate.try_exclusive();
  if (!exclusive) return true;
  if (runs_active(control)) return true;
  if (lent != nullptr && device_tools::is_busy(*lent)) return true;
  KOVRA_TRY(bool busy, run_host::any_active_run(store));
  if (busy) return true;
  if (prepare) control.update_gate.installing.store(true);
  return false;
}

}  // namespace

async::Task<Result<json::Value>> updates_guard(Context context) {
  auto guard = host_contract::UpdateGuard::from_value(context.params);
  if (!guard) co_return guard.error();
  auto& gate = context.services->run_control.update_gate;
  using Operation = host_contract::UpdateGuard::Operation;
  switch (guard->operation) {
    case Operation::policy:
      gate.desktop_update_required.store(guard->required);
      co_return flag_reply("saved", true);
    case Operation::release: {
      std::vector<std::string> deferred;
      {
        std::lock_guard lock(gate.deferred_lock);
        gate.installing.store(false);
        deferred.swap(gate.deferred_run_starts);
      }
      // Conversations whose wake waited for the installation are woken now, one task each.
      const auto executor = co_await boost::asio::this_coro::executor;
      for (auto& session_id : deferred) {
        session::spawn_prepared_start(context.services, context.subsystems, std::move(session_id), executor);
      }
      co_return flag_reply("saved", true);
    }
    case Operation::status:
    case Operation::prepare: {
      auto services = context.services;
      auto lent = context.subsystems->device_tools;
      bool prepare = guard->operation == Operation::prepare;
      auto check = [services, lent, prepare](store::Store::Locked& store) {
        return busy_check(store, *services, lent.get(), prepare);
      };
      auto work = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(check));
      auto busy = co_await std::move(work);
      if (!busy) co_return busy.error();
      co_return flag_reply("busy", *busy);
    }
  }
  co_return json::Value(nullptr);
}

}  // namespace kovra::runtime::transport::handlers
