// Host status, disabling and restoring.

#include "kovra/runtime/remote_host/host_status.hpp"

#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host {

// Fixed answers that read neither the host nor the arguments: restore, status and disable fail
// with "remote_unavailable" once awaited, while the device lookup fails directly with
// "remote_device_unavailable", without a task.
async::Task<Result<void>> restore(std::shared_ptr<RemoteHost>) { co_return Error::coded("remote_unavailable"); }
async::Task<Result<json::Value>> status(std::shared_ptr<RemoteHost>) { co_return Error::coded("remote_unavailable"); }
async::Task<Result<json::Value>> disable(std::shared_ptr<RemoteHost>) { co_return Error::coded("remote_unavailable"); }
Result<json::Value> find_device(const json::Value&, std::string_view) { return Error::coded("remote_device_unavailable"); }

}  // namespace kovra::runtime::remote_host
