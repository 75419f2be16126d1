#pragma once
// One transfer of a resource held by a conversation on another host: the relay is asked whether
// it offers resources (once per process), to prepare the resource, for its record and status, and
// then for its preview or its content, which is checked against the record before it is kept in
// the remote cache. Overlapping requests for one resource share one transfer, and at most two
// transfers run at a time (the host record's permits), each bounded in time and size by the relay
// client.

#include <cstddef>
#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::remote_host {
class RemoteHost;
}

namespace kovra::runtime::remote_control {

// What names one resource transfer.
struct ResourceRequest {
  std::string host_id;
  std::string conversation_id;
  std::string resource_id;
  bool preview = false;
};

// "/hosts/<host>/conversations/<conversation>/resources/<resource>"; the ids are checked already.
std::string resource_path(const ResourceRequest& request);
// SHA-256 of base + path + ":preview" or ":content", lower-case hex: the flight's and the row's key.
std::string resource_key(std::string_view base, const ResourceRequest& request);

// Runs one transfer and answers the resource reply: {"resource", "data"} for the content, the
// preview reply with its `resource` for a preview. When it ends, the key's entry leaves the host's
// flights (before the caller fills the flight it ran for).
async::Task<Result<json::Value>> fetch_resource(std::shared_ptr<remote_host::RemoteHost> host, std::string path,
                                                std::string key,
                                                std::string conversation_id, std::string resource_id, bool preview);

}  // namespace kovra::runtime::remote_control
