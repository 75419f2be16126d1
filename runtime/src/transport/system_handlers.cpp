// bootstrap: the first read of the desktop app after `runtime.init`.

#include "kovra/runtime/services/system_status.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {

// Builds the whole answer inside one read job of the store and passes its result or error on
// unchanged. The job's lambda holds its own services pointer, so they outlive the wait.
async::Task<Result<json::Value>> bootstrap(Context context) {
  auto read = [services = context.services](store::Store::Locked& store) -> Result<json::Value> {
    KOVRA_TRY(auto answer, services::system::bootstrap(store, *services));
    return json::Value(std::move(answer));
  };
  auto work = store::run_job(services::store_jobs(*context.services), store::JobKind::read, std::move(read));
  co_return co_await std::move(work);
}

}  // namespace kovra::runtime::transport::handlers
