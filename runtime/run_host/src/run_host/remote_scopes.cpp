// The run host's road to the remote authority check of the store.

#include "kovra/runtime/run_host/remote_scopes.hpp"

#include <utility>

#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/remote_authority.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::run_host {

// Queues a store read job that checks a run's authority against the grant, and passes the job's
// success or error back unchanged.
async::Task<Result<void>> remote_scopes_of_run(std::shared_ptr<services::RuntimeServices> services,
                                               std::string run_id, const protocol::Permissions& grant) {
  // The closure owns the run id and the grant in its JSON form, so the queued job refers to
  // neither parameter.
  auto check = [run_id = std::move(run_id), asked = grant.to_value()](store::Store::Locked& store) {
    return store::remote::check_run_authority(store.connection(), run_id, asked);
  };
  auto checking = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(check));
  co_return co_await std::move(checking);
}

}  // namespace kovra::runtime::run_host
