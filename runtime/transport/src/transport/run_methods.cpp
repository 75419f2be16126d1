// run.start, run.lookup and run.grant: starting a run, finding the run of a request id and queuing
// a new task grant for a running run (under the run's project root, with its MCP tools). Stopping runs is in
// run_stop_methods.cpp.

#include "kovra/runtime/protocol/run_params_codecs.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/services/mcp_grant.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/session/run_start_steps.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/session/submissions.hpp"
#include "kovra/runtime/store/remote_authority.hpp"
#include "kovra/runtime/store/run_steering.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/transport/flag_reply.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

inline constexpr std::string_view kRunEnding = "Tác vụ đang kết thúc.";

struct RunGrantBasis {
  json::Value project;
  bool remote = false;  // remote commands started or steer the run
};

// The new grant under the run's project root, as at the run's start. A run started here keeps
// every MCP tool the catalogue has connected; a run of remote commands keeps the tools as sent,
// which those commands' scopes bound. Either way the tools must be ones the catalogue knows.
async::Task<Result<void>> prepare_grant(std::shared_ptr<services::RuntimeServices> services,
                                        std::shared_ptr<mcp::McpService> mcp, std::string run_id,
                                        protocol::Permissions& grant) {
  auto read = [run_id = std::move(run_id)](store::Store::Locked& store) -> Result<RunGrantBasis> {
    RunGrantBasis basis;
    KOVRA_TRY(basis.project, store::run_project(store.connection(), run_id));
    KOVRA_TRY(const auto origins, store::remote::run_origin(store.connection(), run_id));
    basis.remote = !origins.empty();
    return basis;
  };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  auto basis = co_await std::move(reading);
  if (!basis) co_return basis.error();
  if (auto rooted = session::apply_root_to_permissions(grant, basis->project); !rooted) co_return rooted;
  std::lock_guard guard(mcp->catalog_lock);
  if (!basis->remote) services::grant_mcp_tools(grant, mcp->catalog.list());
  auto chosen = mcp->catalog.selected(grant.mcp_tools);
  if (!chosen) co_return chosen.error();
  co_return ok();
}

}  // namespace

async::Task<Result<json::Value>> run_start(Context context) {
  auto params = rpc::read_params<protocol::RunStartParams>(context.params);
  if (!params) co_return params.error();
  auto started = session::start_submission(std::move(*params), context.services, context.subsystems);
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
  auto prepared = co_await prepare_grant(services, context.subsystems->mcp, params->run_id, params->permissions);
  if (!prepared) co_return prepared.error();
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
    if (!accepting->load()) return Error::coded("run_ending", kRunEnding);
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
