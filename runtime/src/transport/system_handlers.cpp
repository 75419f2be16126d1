// bootstrap: the first read of the desktop app after `runtime.init`.

#include "kovra/runtime/services/system_status.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> bootstrap(Context context) {
  auto services = context.services;
  auto read = [services]() -> Result<json::Value> {
    KOVRA_TRY(auto answer, services::system::bootstrap(*services));
    return json::Value(std::move(answer));
  };
  auto work = async::run_blocking(services->blocking, std::move(read));
  auto answer = co_await std::move(work);
  co_return answer;
}

}  // namespace kovra::runtime::transport::handlers
