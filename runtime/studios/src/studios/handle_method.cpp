// The Studio request frame.

#include "kovra/runtime/studios/handle_method.hpp"

#include <utility>

#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/studios/studio_methods.hpp"
#include "kovra/runtime/studios/studio_params.hpp"
#include "kovra/runtime/studios/studio_service.hpp"

namespace kovra::runtime::studios {

async::Task<Result<json::Value>> handle_method(std::shared_ptr<StudioService> service,
                                               std::shared_ptr<services::RuntimeServices> services,
                                               std::string method, json::Value params) {
  const StudioMethod* row = find_studio_method(method);
  if (row == nullptr) co_return Error("studio", std::string(kUnknownOperation));
  auto decoded = decode_params(row->params, params);
  if (!decoded) co_return std::move(decoded).error();
  co_return rpc::service_error("feature_unavailable");
}

}  // namespace kovra::runtime::studios
