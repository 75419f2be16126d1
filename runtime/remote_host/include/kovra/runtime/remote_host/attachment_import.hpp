#pragma once
// Files a controlling device attached to a message: fetched from the relay, checked to be meant
// for this host and intact, staged privately under the account scope, and reported imported.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::remote_host {

class RemoteHost;

// The staged files of `ids` (null, or an array of attachment ids), as an array of
// {"path","name","kind":"file"} in the order of the ids; null gives [] without touching anything.
async::Task<Result<json::Value>> import_attachments(std::shared_ptr<RemoteHost> host, json::Value ids);

}  // namespace kovra::runtime::remote_host
