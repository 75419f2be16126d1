// Withdrawing the device.

#include "kovra/runtime/device_tools/device_revoke.hpp"

#include "kovra/runtime/computer/computer_use.hpp"
#include "kovra/runtime/device_tools/device_cleanup.hpp"
#include "kovra/runtime/device_tools/profile_operations.hpp"
#include "kovra/runtime/services/browser_service.hpp"

namespace kovra::runtime::device_tools {

async::Task<Result<json::Value>> revoke_device(std::shared_ptr<services::RuntimeServices> services, json::Value) {
  if (!services->device_tools) co_return Error::coded("device_not_enabled");
  computer::interrupt_computer_use(*services);
  OperationContext context{services, services->device_tools};
  auto revoking = revoke(context, json::Value());
  if (auto revoked = co_await std::move(revoking); !revoked) co_return revoked.error();
  auto clearing = clear(context, std::nullopt);
  if (auto cleared = co_await std::move(clearing); !cleared) co_return cleared.error();
  if (services->browser) services::browser::clear_pages(*services->browser);
  // Linux keeps no screen-sharing restore token, so there is none to forget here.
  co_return json::Value(json::Object{{"revoked", true}});
}

}  // namespace kovra::runtime::device_tools
