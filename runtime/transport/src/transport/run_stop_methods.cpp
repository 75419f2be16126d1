// Stopping runs. A stop is recorded in the database first (with the stops of the helper agents the
// run started) and only then signalled to the run's driver, so a crash in between still finds it.
// Each stop is one job: the store's hold orders two stops, a stop and a steering request, and a
// stop and the run's settlement (a run already settled is answered as ended). The registry is only
// looked at, never held across a commit or a wait.

#include "kovra/runtime/transport/run_stop_methods.hpp"

#include <mutex>

#include "kovra/runtime/host_contract/host_call.hpp"
#include "kovra/runtime/protocol/conversation_params_codecs.hpp"
#include "kovra/runtime/protocol/run_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/helper_release.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/run_lookups.hpp"
#include "kovra/runtime/transport/conversation_requests.hpp"
#include "kovra/runtime/transport/flag_reply.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

using ServicesPtr = std::shared_ptr<services::RuntimeServices>;

// Signals every registered run whose stop is recorded. Runs inside the job that recorded the
// stops, after its commit: the registry is taken from within the store's hold, never the reverse.
Result<std::vector<std::string>> signal_recorded_stops(services::ActiveRuns& registry, sqlite::Database& db) {
  std::lock_guard held(registry.lock);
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

// What the stop of a registered run found: the run already settled (its status), or the stop
// recorded.
using Recorded = std::optional<std::string>;

// Records the stop of a registered run, unless the run has settled meanwhile; then signals the
// helper runs whose stop is now recorded.
Result<Recorded> record_stop(store::Store::Locked& store, store::EventFeed& feed, services::ActiveRuns& registry,
                             std::string_view run_id, std::string_view conversation_id) {
  auto& db = store.connection();
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  KOVRA_TRY(auto ended, store::terminal_run_status(store, run_id));
  if (ended) return ended;
  KOVRA_TRY_VOID(store::run_recovery::request_stop(db, run_id));
  KOVRA_TRY_VOID(store::release_helpers(store, feed, conversation_id));
  KOVRA_TRY_VOID(tx.commit());
  KOVRA_TRY_VOID(signal_recorded_stops(registry, db));
  return Recorded();
}

// A run parked for the runtime is ended here, as its driver is gone.
Result<bool> cancel_parked(store::Store::Locked& store, store::EventFeed& feed, std::string_view run_id) {
  auto& db = store.connection();
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  KOVRA_TRY(const auto parked, store::parked_run_conversation(db, run_id));
  if (!parked) {
    (void)tx.rollback();
    return false;
  }
  const std::string& conversation_id = *parked;
  KOVRA_TRY_VOID(store::finish_run(store, run_id, "cancelled"));
  json::Object data;
  data["status"] = "cancelled";
  data["reason"] = "user_stop";
  KOVRA_TRY_VOID(feed.publish(store, "run.finished", conversation_id, run_id, json::Value(data)));
  KOVRA_TRY_VOID(tx.commit());
  return true;
}

json::Value already_finished(std::string_view status) {
  return flag_reply(
      {{"stopped", true}, {"forced", false}, {"already_finished", true}, {"status", json::Value(status)}});
}

// A run that is not registered: a parked one is cancelled, an interrupted one no longer asks for
// confirmation, and an ended one is reported as it ended.
Result<json::Value> stop_inactive(store::Store::Locked& store, store::EventFeed& feed, std::string_view run_id) {
  KOVRA_TRY(const bool parked, cancel_parked(store, feed, run_id));
  if (parked) return flag_reply({{"stopped", true}, {"status", "cancelled"}});
  KOVRA_TRY_VOID(store::settle_interrupted_recovery(store.connection(), run_id));
  KOVRA_TRY(auto ended, store::terminal_run_status(store, run_id));
  if (!ended) return rpc::service_error("run_inactive");
  return already_finished(*ended);
}

async::Task<Result<json::Value>> stop_unregistered(ServicesPtr services, std::string run_id) {
  auto work = [run_id = std::move(run_id)](store::Store::Locked& store, store::EventFeed& feed) {
    return stop_inactive(store, feed, run_id);
  };
  auto stopped = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(work));
  co_return co_await std::move(stopped);
}

// Which run a stop names, as the registry shows it: the run's entry, or why there is none.
struct Target {
  std::string run_id;
  std::optional<services::ActiveRun> run;
  std::optional<json::Value> reply;
};

// Without a run id (only `run.stop_and_wait` allows that) the one active run is meant.
Result<Target> find_target(services::ActiveRuns& registry, std::optional<std::string> named, bool wait) {
  std::lock_guard held(registry.lock);
  Target target;
  if (!named) {
    if (registry.runs.empty()) {
      target.reply = flag_reply({{"stopped", true}, {"already_finished", true}});
      return target;
    }
    const auto* only = only_active_run(registry);
    if (only == nullptr) return rpc::service_error("run_id_required");
    named = only->first;
  }
  target.run_id = std::move(*named);
  if (const auto* entry = active_run(registry, target.run_id)) {
    target.run = entry->second;
  } else if (wait && !registry.runs.empty()) {
    // The host asks about a run it thinks is the active one; another run is active now.
    target.reply = flag_reply({{"revoked", false}, {"stale_request", true}});
  }
  return target;
}

// The stop handler of both methods; `wait` answers only once the run has ended.
async::Task<Result<json::Value>> stop(ServicesPtr services, std::optional<std::string> named, bool wait) {
  auto found = find_target(services->run_control.active_runs, std::move(named), wait);
  if (!found) co_return found.error();
  if (found->reply) co_return std::move(*found->reply);
  if (!found->run) co_return co_await stop_unregistered(services, std::move(found->run_id));
  auto run = std::move(*found->run);
  const std::string run_id = std::move(found->run_id);
  auto work = [services, run_id, conversation_id = run.conversation_id](store::Store::Locked& store,
                                                                         store::EventFeed& feed) {
    return record_stop(store, feed, services->run_control.active_runs, run_id, conversation_id);
  };
  auto recording = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(work));
  auto recorded = co_await std::move(recording);
  if (!recorded) co_return recorded.error();
  if (*recorded) co_return already_finished(**recorded);
  run.stop_requested->store(true);
  run.cancellation.cancel();
  // A batch acting on the screen ends now, not when the engine next looks at the run's token.
  services->native_operation.cancel(run_id);
  if (!wait) co_return flag_reply("cancelling", true);
  // The driver cancels this token as its last step, after it took the run out of the registry.
  co_await run.finished.cancelled();
  auto revoked = flag_reply({{"revoked", true}, {"run_id", json::Value(std::string_view(run_id))}});
  co_return revoked;
}

async::Task<Result<json::Value>> stop_agent_runs(ServicesPtr services, std::string conversation_id) {
  auto work = [services, conversation_id = std::move(conversation_id)](
                  store::Store::Locked& store, store::EventFeed& feed) -> Result<json::Value> {
    KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
    KOVRA_TRY_VOID(store::stop_agent(store, feed, conversation_id));
    KOVRA_TRY_VOID(tx.commit());
    KOVRA_TRY(auto signalled, signal_recorded_stops(services->run_control.active_runs, store.connection()));
    json::Array list;
    for (auto& id : signalled) list.emplace_back(std::move(id));
    return flag_reply("stopped", json::Value(std::move(list)));
  };
  auto stopped = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(work));
  co_return co_await std::move(stopped);
}

}  // namespace

async::Task<Result<json::Value>> run_cancel(Context context) {
  auto params = rpc::read_params<protocol::RunIdParams>(context.params);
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
  auto params = rpc::read_params<protocol::AgentStopParams>(context.params);
  if (!params) co_return params.error();
  auto stopped = stop_agent_runs(context.services, std::move(params->conversation_id));
  co_return co_await std::move(stopped);
}

}  // namespace kovra::runtime::transport::handlers
