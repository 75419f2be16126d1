// The run host's part in a tool call's approval: the question becomes a pending `approvals` row
// before the engine announces it, so the app can list it and answer it by id.

#include "kovra/runtime/run_host/runtime_host.hpp"
#include "kovra/runtime/session/approval_answers.hpp"

namespace kovra::runtime::run_host {

RuntimeHost::Task<Result<void>> RuntimeHost::prepare_approval(RunRecord, agent_types::Invocation invocation,
                                                              async::CancellationToken) {
  auto record = [invocation = std::move(invocation)](store::Store::Locked& store) -> Result<void> {
    KOVRA_TRY_VOID(session::record_pending_approval(store, invocation));
    return ok();
  };
  auto work = store::run_job(services::store_jobs(*services_), store::JobKind::plain, std::move(record));
  auto recorded = co_await std::move(work);
  co_return recorded;
}

}  // namespace kovra::runtime::run_host
