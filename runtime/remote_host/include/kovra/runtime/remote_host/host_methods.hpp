#pragma once
// The host methods of the remote link as the method table calls them: each takes the process's
// remote host (none: "remote_unavailable") and the request's params and answers the reply's result.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::remote_host {

class RemoteHost;
using Host = std::shared_ptr<RemoteHost>;

async::Task<Result<json::Value>> handle_link(Host host, json::Value params);          // remote.link
async::Task<Result<json::Value>> handle_stop(Host host, json::Value params);          // remote.host.stop
async::Task<Result<json::Value>> handle_resolve(Host host, json::Value params);       // host.call.resolve
async::Task<Result<json::Value>> handle_status(Host host, json::Value params);        // remote.host.status
async::Task<Result<json::Value>> handle_restore(Host host, json::Value params);       // remote.host.restore
async::Task<Result<json::Value>> handle_disable(Host host, json::Value params);       // remote.host.disable
async::Task<Result<json::Value>> handle_detach(Host host, json::Value params);        // remote.host.detach

}  // namespace kovra::runtime::remote_host
