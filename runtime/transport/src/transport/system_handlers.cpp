// bootstrap: the first read of the desktop app after `runtime.init`.

#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/runtime/services/system_status.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> bootstrap(Context context) {
  auto read = [services = context.services](store::Store::Locked& store) -> Result<json::Value> {
    KOVRA_TRY(auto answer, services::system::bootstrap(store, *services));
    return json::Value(std::move(answer));
  };
  auto work = store::run_job(services::store_jobs(*context.services), store::JobKind::read, std::move(read));
  auto answer = co_await std::move(work);
  if (!answer || !answer->is_object()) co_return answer;
  // The browser's status is a request to its back end, made outside the store job.
  answer->as_object()["browser"] = co_await services::browser::status(context.services);
  // So is the shell's support, which may wait on the sandbox's probe: no other store job waits.
  answer->as_object()["shell_support"] =
      co_await async::run_blocking(context.services->blocking, services::system::shell_support);
  co_return answer;
}

}  // namespace kovra::runtime::transport::handlers
