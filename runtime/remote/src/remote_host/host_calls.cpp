// Host calls to the desktop app and their answers.

#include "kovra/runtime/remote_host/host_calls.hpp"

#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host {

bool host_call_allowed(std::string_view) { return false; }

async::Task<Result<json::Value>> host_call(std::shared_ptr<RemoteHost>, std::string, json::Value) {
  co_return Error::coded("remote_unavailable");
}

void resolve(RemoteHost&, const std::string&, json::Value) {}

}  // namespace kovra::runtime::remote_host
