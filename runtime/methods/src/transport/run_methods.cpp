// run.start, run.lookup and run.grant: starting a run, finding the run of a request id and queuing
// a new task grant for a running run. Stopping runs is in run_stop_methods.cpp.

#include "kovra/runtime/protocol/run_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/session/submissions.hpp"
#include "kovra/runtime/store/run_steering.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/transport/flag_reply.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

inline constexpr std::string_view kRunEnding = "Tác vụ đang kết thúc.";

}  // namespace

async::Task<Result<json::Value>> run_start(Context context) {
  auto params = rpc::read_params<protocol::RunStartParams>(context.params);
  if (!params) co_return params.error();
  auto started = session::start_submission(std::move(*params), context.services);
  auto reply = co_await std::move(started);
  co_return reply;
}

async::Task<Result<json::Value>> run_lookup(Context context) {
  auto params = rpc::read_params<protocol::RunLookupParams>(context.params);
  if (!params) co_return params.error();
  auto read = [id = std::move(params->client_request_id)](store::Store::Locked& store) -> Result<json::Value> {
    KOVRA_TRY(auto found, store::run_by_client_request(store, id));
    if (!found) return json::Value(nullptr);
    return json::Value(std::move(*found));
  };
  auto looked_up = store::run_job(services::store_jobs(*context.services), store::JobKind::read, std::move(read));
  co_return co_await std::move(looked_up);
}

async::Task<Result<json::Value>> run_grant(Context context) {
  auto params = rpc::read_params<protocol::RunGrantParams>(context.params);
  if (!params) co_return params.error();
  auto services = context.services;
  std::shared_ptr<std::atomic<bool>> accepting;
  {
    auto& registry = services->run_control.active_runs;
    std::lock_guard held(registry.lock);
    const auto entry = registry.runs.find(params->run_id);
    if (entry == registry.runs.end()) co_return rpc::service_error("run_ended");
    accepting = entry->second.accepting;
  }
  // The run stops accepting before it settles, and its settlement is a job too: a grant queued by
  // a job that still saw it accepting is in before the run's end.
  auto queue = [accepting, services, p = std::move(*params)](store::Store::Locked& store) -> Result<void> {
    if (!accepting->load()) return Error("run_ending", std::string(kRunEnding));
    KOVRA_TRY_VOID(store::queue_grant(store, p.run_id, p.expected_revision, p.permissions));
    // The run's questions expired with the change; their gates stop waiting for an answer.
    services->approval_waiters.release_run(p.run_id, runtime::services::ApprovalAnswer::superseded);
    return ok();
  };
  auto queueing = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(queue));
  auto queued = co_await std::move(queueing);
  if (!queued) co_return queued.error();
  services->conversation_changes.fetch_add(1);
  co_return flag_reply("queued", true);
}

}  // namespace kovra::runtime::transport::handlers
