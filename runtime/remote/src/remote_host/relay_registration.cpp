// Registration of the device key with the relay, and detachment.

#include "kovra/runtime/remote_host/relay_requests.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host {

// Signing, registration and detachment, each ending in a coded failure. `sign` asks for the device
// key first and passes on the error of `identity` when there is none; the other two do not touch
// the host.
Result<std::string> sign(const RemoteHost& host, std::string_view) {
  auto key = host.identity();
  if (!key) return std::move(key).error();
  return Error::coded("remote_device_unavailable");
}

async::Task<Result<void>> register_device(std::shared_ptr<RemoteHost>) { co_return Error::coded("remote_unavailable"); }

async::Task<Result<bool>> detach(std::shared_ptr<RemoteHost>) { co_return Error::coded("remote_unavailable"); }

}  // namespace kovra::runtime::remote_host
