// run.start, run.lookup, run.cancel and run.grant: starting a run, finding the run of a request id,
// stopping a run (recorded in the database first, then signalled to the run's driver) and queuing a
// new task grant for a running run.

#include "kovra/runtime/protocol/run_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/run_host/event_publisher.hpp"
#include "kovra/runtime/session/run_steering.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/session/submissions.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/transport/handlers.hpp"
#include "kovra/runtime/transport/helper_release.hpp"
#include "kovra/runtime/transport/params_reader.hpp"
#include "store/statements.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

json::Value flags(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object out;
  for (const auto& [name, value] : members) out[name] = value;
  return out;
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
    for (auto& [id, other] : services.run_control.active_runs.runs) {
      if (id == run_id) continue;
      KOVRA_TRY(const bool stopped, store::run_recovery::stop_requested(guard.connection(), id));
      if (!stopped) continue;
      other.stop_requested->store(true);
      other.cancellation.cancel();
    }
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

Result<json::Value> cancel_inactive(services::RuntimeServices& services, std::string_view run_id) {
  auto guard = services.store->lock();
  KOVRA_TRY(auto parked, cancel_parked(guard, run_id));
  if (parked) {
    rpc::write_line(run_host::event_line(std::move(*parked)));
    return flags({{"stopped", true}, {"status", "cancelled"}});
  }
  KOVRA_TRY_VOID(store::detail::exec(guard.connection(),
                                     "UPDATE run_recovery SET needs_confirmation=0 WHERE run_id=?1 AND EXISTS "
                                     "(SELECT 1 FROM runs WHERE id=?1 AND status='interrupted')",
                                     {run_id}));
  KOVRA_TRY(auto ended, store::terminal_run_status(guard, run_id));
  if (!ended) return rpc::service_error("run_inactive");
  return flags({{"stopped", true}, {"forced", false}, {"already_finished", true}, {"status", json::Value(std::string_view(*ended))}});
}

Result<json::Value> cancel(services::RuntimeServices& services, std::string_view run_id) {
  auto& registry = services.run_control.active_runs;
  std::lock_guard held(registry.lock);
  auto entry = registry.runs.find(std::string(run_id));
  if (entry == registry.runs.end()) return cancel_inactive(services, run_id);
  KOVRA_TRY_VOID(stop_active(services, entry->second, run_id));
  return flags({{"cancelling", true}});
}

}  // namespace

async::Task<Result<json::Value>> run_start(Context context) {
  auto params = read_params<protocol::RunStartParams>(context.params);
  if (!params) co_return params.error();
  auto started = session::start_submission(std::move(*params), context.services);
  auto reply = co_await std::move(started);
  co_return reply;
}

async::Task<Result<json::Value>> run_lookup(Context context) {
  auto params = read_params<protocol::RunLookupParams>(context.params);
  if (!params) co_return params.error();
  auto guard = context.services->store->lock();
  auto found = store::run_by_client_request(guard, params->client_request_id);
  if (!found) co_return found.error();
  if (!*found) co_return json::Value(nullptr);
  co_return json::Value(std::move(**found));
}

async::Task<Result<json::Value>> run_cancel(Context context) {
  auto params = read_params<protocol::RunIdParams>(context.params);
  if (!params) co_return params.error();
  co_return cancel(*context.services, params->run_id);
}

async::Task<Result<json::Value>> run_grant(Context context) {
  auto params = read_params<protocol::RunGrantParams>(context.params);
  if (!params) co_return params.error();
  auto& services = *context.services;
  auto& registry = services.run_control.active_runs;
  std::lock_guard held(registry.lock);
  if (!registry.runs.contains(params->run_id)) co_return rpc::service_error("run_ended");
  {
    auto guard = services.store->lock();
    auto queued = session::queue_grant(guard, params->run_id, params->expected_revision, params->permissions);
    if (!queued) co_return queued.error();
  }
  services.conversation_changes.fetch_add(1);
  co_return flags({{"queued", true}});
}

}  // namespace kovra::runtime::transport::handlers
