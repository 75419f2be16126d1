#pragma once
// The actions of `remote.control` that are more than one relay call: the upload, the resource
// fetch, the watches and the preferences. Each takes the request's value, read by the shared rules.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::remote_host {
class RemoteHost;
}

namespace kovra::runtime::remote_control {

// {"ids": [...]}: each file checked, its record posted and its bytes put, in order.
async::Task<Result<json::Value>> upload_files(std::shared_ptr<remote_host::RemoteHost> host, json::Object value);
// The resource, through the one flight of its key.
async::Task<Result<json::Value>> get_resource(std::shared_ptr<remote_host::RemoteHost> host, json::Object value);
// {"watching": true}: the watch of one host's events, in place of any other watch.
Result<json::Value> start_host_watch(const std::shared_ptr<remote_host::RemoteHost>& host, const json::Object& value);
// {"watching": true, "connection": ...}: the overview watch, in place of any other watch.
Result<json::Value> start_overview_watch(const std::shared_ptr<remote_host::RemoteHost>& host,
                                         const json::Object& value);
// {}: no watch runs any more and the connection reads "disconnected".
json::Value stop_watching(const std::shared_ptr<remote_host::RemoteHost>& host);
// The preferences after storing `last_host` when given.
async::Task<Result<json::Value>> preferences(std::shared_ptr<remote_host::RemoteHost> host, json::Object value);

}  // namespace kovra::runtime::remote_control
