// The relayed entry.

#include "kovra/runtime/transport/relayed.hpp"

#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/transport/dispatch.hpp"
#include "kovra/runtime/transport/routes.hpp"

namespace kovra::runtime::transport {

bool relayable(std::string_view method) { return gates_of(method).relayed; }

async::Task<Result<json::Value>> call_relayed(std::weak_ptr<services::RuntimeServices> services,
                                              std::weak_ptr<const session::Subsystems> subsystems, std::string method,
                                              json::Value params) {
  auto strong = services.lock();
  auto held = subsystems.lock();
  if (!strong || !held) co_return Error::coded("remote_unavailable");
  if (!relayable(method)) co_return rpc::service_error("feature_unavailable");
  auto dispatched = dispatch(std::move(strong), std::move(held), std::move(method), std::move(params));
  auto outcome = co_await std::move(dispatched);
  co_return outcome;
}

}  // namespace kovra::runtime::transport
