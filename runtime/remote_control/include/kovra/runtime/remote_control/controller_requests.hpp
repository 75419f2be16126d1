#pragma once
// This device as a controller: the one handler of `remote.control`. It decodes the action and its
// value, refuses everything once the remote link was closed, and then either asks the relay with
// a signed request or hands over to the controller's cache, resource transfers, watches and drafts.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::remote_host {
class RemoteHost;
}

namespace kovra::runtime::remote_control {

// `remote.control`: the action's reply, or its failure. Params that do not decode fail with the
// common params failure, before the closed mark is looked at.
async::Task<Result<json::Value>> handle_control(std::shared_ptr<remote_host::RemoteHost> host, json::Value params);

}  // namespace kovra::runtime::remote_control
