#pragma once
// Turning this device into a host of the account: refused while runs are active, checked against
// the relay's device record, the grant stored with hosting off, the capability record published
// against the device's revision, then stored with hosting on and a new host session asked for.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::remote_host {

class RemoteHost;

// `remote.host.enable`: {"enabled": true}, or the failure of the step that stopped it. A grant that
// is not an object is refused with the params failure before any step.
async::Task<Result<json::Value>> enable(std::shared_ptr<RemoteHost> host, json::Value params);

// The active runs a desktop status names: its `active_runs` array, else its `active_run` object.
json::Array active_run_ids(const json::Value& status);

}  // namespace kovra::runtime::remote_host
