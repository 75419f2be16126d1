// The handler of `remote.control`; its actions land one concern at a time.

#include "kovra/runtime/remote_control/controller_requests.hpp"

namespace kovra::runtime::remote_host::control {

async::Task<Result<json::Value>> handle_control(std::shared_ptr<RemoteHost>, json::Value) {
  co_return Error::coded("feature_unavailable");
}

}  // namespace kovra::runtime::remote_host::control
