#pragma once
// One provider's model catalogue as the desktop app lists it, page by page through host calls. It
// needs no relay link, so runs use it whether or not hosting is on.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/remote_host/host_capabilities.hpp"

namespace kovra::runtime::remote_host {

class RemoteHost;

// Host calls one catalogue may take; a provider that still has more after them is answered with
// what those pages held.
inline constexpr std::size_t kModelPageLimit = 20;

// Every item of the provider's pages, each with `provider` set; the first failed call fails it all.
async::Task<Result<json::Array>> host_models(HostCall call, std::string provider);

// Host calls through the process's remote host.
HostCall host_calls_of(std::shared_ptr<RemoteHost> host);

// The run host's catalogue source (`RuntimeServices::provider_catalogue`): `host_models` through
// `host`, "remote_unavailable" once it is gone. The host is held weakly: the services record that
// holds the source does not keep the remote host alive.
std::function<async::Task<Result<json::Array>>(std::string provider)> provider_catalogue(
    std::weak_ptr<RemoteHost> host);

}  // namespace kovra::runtime::remote_host
