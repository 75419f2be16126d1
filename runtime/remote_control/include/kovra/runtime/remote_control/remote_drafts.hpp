#pragma once
// The drafts the desktop app keeps while the person types, for this device's conversations and
// for those of the account's other hosts, in the state database so they outlive the process; the
// import of the drafts the app kept before; and what `remote.host.close` forgets of the account.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/host_contract/remote_host.hpp"

namespace kovra::runtime::remote_host {
class RemoteHost;
}

namespace kovra::runtime::remote_control {

// `draft.get`, `draft.save` or `draft.move` of `remote.control` with the request's `value`: the
// draft as stored afterwards, or {"text": ""} when there is none.
async::Task<Result<json::Value>> handle_draft(std::shared_ptr<remote_host::RemoteHost> host, std::string action,
                                              json::Object value);

// `remote.drafts.import`: {"imported": <rows inserted>}; existing rows are never overwritten.
async::Task<Result<json::Value>> import_drafts(std::shared_ptr<remote_host::RemoteHost> host,
                                               host_contract::RemoteDraftsImport drafts);

// The last step of `remote.host.close`: ends any watch, empties the controller cache and deletes
// every draft of the remote account; local drafts stay.
async::Task<Result<void>> clear_cache(std::shared_ptr<remote_host::RemoteHost> host);

// `remote.host.close`: marks the link closed for the rest of the process, stops the host session,
// then clears the cache; {} on success.
async::Task<Result<json::Value>> close_host(std::shared_ptr<remote_host::RemoteHost> host);

}  // namespace kovra::runtime::remote_control
