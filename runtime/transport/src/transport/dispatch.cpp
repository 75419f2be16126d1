// Routing of admitted requests to their handlers.

#include "kovra/runtime/transport/dispatch.hpp"

#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/transport/routes.hpp"

namespace kovra::runtime::transport {

async::Task<Result<json::Value>> dispatch(std::shared_ptr<services::RuntimeServices> services,
                                          std::shared_ptr<const session::Subsystems> subsystems, std::string method,
                                          json::Value params) {
  const Route* route = find_route(method);
  const UpdateCheck check = route != nullptr ? route->gates.update : UpdateCheck::none;
  services::UpdateGate::Permit permit;
  if (check != UpdateCheck::none) {
    auto& gate = services->run_control.update_gate;
    permit = gate.shared();
    if (gate.installing.load()) co_return rpc::service_error("update_installing");
    if (check == UpdateCheck::desktop_update && gate.desktop_update_required.load()) {
      co_return rpc::service_error("desktop_update_required");
    }
  }
  if (route == nullptr || route->handler == nullptr) co_return rpc::service_error("feature_unavailable");
  Context context{std::move(services), std::move(subsystems), std::move(method), std::move(params)};
  // g++ 12: a coroutine's arguments are built as named locals before the await.
  auto handled = route->handler(std::move(context));
  auto outcome = co_await std::move(handled);
  co_return outcome;
}

}  // namespace kovra::runtime::transport
