#pragma once
// What the desktop app's main process asks of this device's hosting besides enabling: the status
// report, switching hosting off, and bringing a new process in line with the stored configuration.

#include <memory>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::remote_host {

class RemoteHost;

// Once per process: the enabled flag from the stored configuration, then a session when allowed.
async::Task<Result<void>> restore(std::shared_ptr<RemoteHost> host);
// {"enabled","connected","error","sync":{...},"configuration"}, after the one restore.
async::Task<Result<json::Value>> status(std::shared_ptr<RemoteHost> host);
// Hosting off here at once, then at the relay; {"enabled":false,"server_confirmed":bool}.
async::Task<Result<json::Value>> disable(std::shared_ptr<RemoteHost> host);
// This device's record in the reply of GET /devices; "remote_device_unavailable" when not listed.
Result<json::Value> find_device(const json::Value& devices, std::string_view device_id);

}  // namespace kovra::runtime::remote_host
