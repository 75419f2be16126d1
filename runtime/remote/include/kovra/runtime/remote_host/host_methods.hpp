#pragma once
// The host methods of the remote link as the method table calls them: each takes the services and
// the request's params and answers the reply's result.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::remote_host {

using Services = std::shared_ptr<services::RuntimeServices>;

async::Task<Result<json::Value>> handle_link(Services services, json::Value params);            // remote.link
async::Task<Result<json::Value>> handle_stop(Services services, json::Value params);            // remote.host.stop
async::Task<Result<json::Value>> handle_resolve(Services services, json::Value params);         // host.call.resolve
async::Task<Result<json::Value>> handle_status(Services services, json::Value params);          // remote.host.status
async::Task<Result<json::Value>> handle_restore(Services services, json::Value params);         // remote.host.restore
async::Task<Result<json::Value>> handle_disable(Services services, json::Value params);         // remote.host.disable
async::Task<Result<json::Value>> handle_detach(Services services, json::Value params);          // remote.host.detach

}  // namespace kovra::runtime::remote_host
