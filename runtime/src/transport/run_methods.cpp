// run.start, run.lookup and run.grant: starting a run, finding the run of a request id and queuing
// a new task grant for a running run. Stopping runs is in run_stop_methods.cpp.

#include "kovra/runtime/protocol/run_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/session/run_steering.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/session/submissions.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/transport/handlers.hpp"
#include "kovra/runtime/transport/params_reader.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

// Starts a run, finds one by the client's request id, and queues a new grant for a run in
// progress. Start hands everything to the session layer and waits for its reply, while lookup and
// grant work under locks in the handler itself and never suspend while holding them.
json::Value flags(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object out;
  for (const auto& [name, value] : members) out[name] = value;
  return out;
}

inline constexpr std::string_view kRunEnding = "Tác vụ đang kết thúc.";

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
  // An unknown request id is a normal answer, null, so the client can tell it from a failed
  // lookup.
  if (!*found) co_return json::Value(nullptr);
  co_return json::Value(std::move(**found));
}

async::Task<Result<json::Value>> run_grant(Context context) {
  auto params = read_params<protocol::RunGrantParams>(context.params);
  if (!params) co_return params.error();
  auto& services = *context.services;
  auto& registry = services.run_control.active_runs;
  // Held to the end, so the run cannot leave the registry between the checks and the queued grant.
  // The registry lock comes before the store lock, as in approval.resolve; taking them in the
  // opposite order elsewhere could deadlock.
  std::lock_guard held(registry.lock);
  const auto entry = registry.runs.find(params->run_id);
  if (entry == registry.runs.end()) co_return rpc::service_error("run_ended");
  // A run can still be registered after it stops accepting, which gets a different error from one
  // already gone.
  if (!entry->second.accepting->load()) co_return Error("run_ending", std::string(kRunEnding));
  {
    auto guard = services.store->lock();
    auto queued = session::queue_grant(guard, params->run_id, params->expected_revision, params->permissions);
    if (!queued) co_return queued.error();
  }
  // Reached only once the grant is queued, and after the inner block has released the store.
  services.conversation_changes.fetch_add(1);
  co_return flags({{"queued", true}});
}

}  // namespace kovra::runtime::transport::handlers
