// bootstrap: the first read of the desktop app after `runtime.init`.

#include "kovra/runtime/transport/handlers.hpp"

#include "kovra/runtime/rpc/envelope.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> bootstrap(Context context) {
  (void)context;
  co_return rpc::service_error("feature_unavailable");
}

}  // namespace kovra::runtime::transport::handlers
