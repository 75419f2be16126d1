// Stopping runs. A stop is recorded in the database first (with the stops of the helper agents the
// run started) and only then signalled to the run's driver, so a crash in between still finds it.
// The registry is held across the database work, so two stops, or a stop and a steering request,
// never interleave; `run.stop_and_wait` lets it go before it waits for the run's end.

#include "kovra/runtime/transport/run_stop_methods.hpp"

#include <mutex>

#include "kovra/runtime/host_contract/host_call.hpp"
#include "kovra/runtime/protocol/conversation_params_codecs.hpp"
#include "kovra/runtime/protocol/run_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/run_host/event_publisher.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/transport/handlers.hpp"
#include "kovra/runtime/transport/helper_release.hpp"
#include "kovra/runtime/transport/params_reader.hpp"
#include "store/statements.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

json::Value stop_flags(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object out;
  for (const auto& [name, value] : members) out[name] = value;
  return out;
}

// Signals every registered run whose stop is recorded. The caller holds the registry and the store.
Result<std::vector<std::string>> signal_recorded_stops(services::ActiveRuns& registry, sqlite::Database& db) {
  std::vector<std::string> signalled;
  for (auto& [id, run] : registry.runs) {
    KOVRA_TRY(const bool stopped, store::run_recovery::stop_requested(db, id));
    if (!stopped) continue;
    run.stop_requested->store(true);
    run.cancellation.cancel();
    signalled.push_back(id);
  }
  return signalled;
}

// Records the stop, then signals the run; the registry is held by the caller throughout.
Result<void> stop_active(services::RuntimeServices& services, services::ActiveRun& run, std::string_view run_id) {
  {
    auto guard = services.store->lock();
    KOVRA_TRY(auto tx, guard.transaction(sqlite::Begin::immediate));
    KOVRA_TRY_VOID(store::run_recovery::request_stop(guard.connection(), run_id));
    KOVRA_TRY_VOID(release_helpers(guard.connection(), run.conversation_id));
    KOVRA_TRY_VOID(tx.commit());
    // Helper runs whose stop is now recorded are signalled with the named one.
    KOVRA_TRY_VOID(signal_recorded_stops(services.run_control.active_runs, guard.connection()));
  }
  run.stop_requested->store(true);
  run.cancellation.cancel();
  return ok();
}

// A run parked for the runtime is ended here, as its driver is gone.
Result<std::optional<json::Object>> cancel_parked(store::Store::Locked& store, std::string_view run_id) {
  auto& db = store.connection();
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  std::string conversation_id;
  {
    KOVRA_TRY(auto stmt, store::detail::bound(
                             db, "SELECT conversation_id FROM runs WHERE id=?1 AND status='waiting_runtime'", {run_id}));
    KOVRA_TRY(const bool parked, stmt.step());
    if (!parked) {
      (void)tx.rollback();
      return std::optional<json::Object>();
    }
    conversation_id = std::string(stmt.column_text(0));
  }
  KOVRA_TRY_VOID(store::finish_run(store, run_id, "cancelled"));
  json::Object data;
  data["status"] = "cancelled";
  data["reason"] = "user_stop";
  KOVRA_TRY(auto record, store::append_event(store, "run.finished", conversation_id, run_id, json::Value(data)));
  KOVRA_TRY_VOID(tx.commit());
  return std::optional<json::Object>(std::move(record));
}

// A run that is not registered: a parked one is cancelled, an interrupted one no longer asks for
// confirmation, and an ended one is reported as it ended.
Result<json::Value> stop_inactive(services::RuntimeServices& services, std::string_view run_id) {
  auto guard = services.store->lock();
  KOVRA_TRY(auto parked, cancel_parked(guard, run_id));
  if (parked) {
    rpc::write_line(run_host::event_line(std::move(*parked)));
    return stop_flags({{"stopped", true}, {"status", "cancelled"}});
  }
  KOVRA_TRY_VOID(store::detail::exec(guard.connection(),
                                     "UPDATE run_recovery SET needs_confirmation=0 WHERE run_id=?1 AND EXISTS "
                                     "(SELECT 1 FROM runs WHERE id=?1 AND status='interrupted')",
                                     {run_id}));
  KOVRA_TRY(auto ended, store::terminal_run_status(guard, run_id));
  if (!ended) return rpc::service_error("run_inactive");
  return stop_flags({{"stopped", true}, {"forced", false}, {"already_finished", true}, {"status", json::Value(std::string_view(*ended))}});
}

// The stop handler of both methods; `wait` answers only once the run has ended. Without a run id
// (only `run.stop_and_wait` allows that) the one active run is meant.
async::Task<Result<json::Value>> stop(std::shared_ptr<services::RuntimeServices> services,
                                      std::optional<std::string> named, bool wait) {
  auto& registry = services->run_control.active_runs;
  std::unique_lock held(registry.lock);
  if (!named) {
    if (registry.runs.empty()) co_return stop_flags({{"stopped", true}, {"already_finished", true}});
    if (registry.runs.size() > 1) co_return rpc::service_error("run_id_required");
    named = registry.runs.begin()->first;
  }
  const std::string run_id = std::move(*named);
  auto entry = registry.runs.find(run_id);
  if (entry == registry.runs.end()) {
    // The host asks about a run it thinks is the active one; another run is active now.
    if (wait && !registry.runs.empty()) co_return stop_flags({{"revoked", false}, {"stale_request", true}});
    co_return stop_inactive(*services, run_id);
  }
  auto stopped = stop_active(*services, entry->second, run_id);
  if (!stopped) co_return stopped.error();
  if (!wait) co_return stop_flags({{"cancelling", true}});
  // The driver cancels this token as its last step, after it took the run out of the registry.
  const auto finished = entry->second.finished;
  held.unlock();
  co_await finished.cancelled();
  co_return stop_flags({{"revoked", true}, {"run_id", json::Value(std::string_view(run_id))}});
}

Result<json::Value> stop_agent_runs(services::RuntimeServices& services, std::string_view conversation_id) {
  {
    auto guard = services.store->lock();
    KOVRA_TRY(auto tx, guard.transaction(sqlite::Begin::immediate));
    KOVRA_TRY_VOID(stop_agent(guard.connection(), conversation_id));
    KOVRA_TRY_VOID(tx.commit());
  }
  auto& registry = services.run_control.active_runs;
  std::lock_guard held(registry.lock);
  auto guard = services.store->lock();
  KOVRA_TRY(auto signalled, signal_recorded_stops(registry, guard.connection()));
  json::Array list;
  for (auto& id : signalled) list.emplace_back(std::move(id));
  json::Object reply;
  reply["stopped"] = std::move(list);
  return json::Value(std::move(reply));
}

}  // namespace

async::Task<Result<json::Value>> run_cancel(Context context) {
  auto params = read_params<protocol::RunIdParams>(context.params);
  if (!params) co_return params.error();
  auto stopped = stop(context.services, std::move(params->run_id), false);
  co_return co_await std::move(stopped);
}

async::Task<Result<json::Value>> run_stop_and_wait(Context context) {
  auto params = host_contract::StopAndWait::from_value(context.params);
  if (!params) co_return params.error();
  auto stopped = stop(context.services, std::move(params->run_id), true);
  co_return co_await std::move(stopped);
}

async::Task<Result<json::Value>> agent_stop(Context context) {
  auto params = read_params<protocol::AgentStopParams>(context.params);
  if (!params) co_return params.error();
  co_return stop_agent_runs(*context.services, params->conversation_id);
}

}  // namespace kovra::runtime::transport::handlers
