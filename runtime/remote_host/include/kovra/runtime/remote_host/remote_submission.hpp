#pragma once
// The relayed part of starting a submission: a submission another device sent through the relay
// is started only once the relay has authorized its command again and this host's grant, its
// files and its model choice have been checked again, since the desktop app may hold it for long.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::remote_host {

class RemoteHost;

// {"request": <the run request to hand on>}: `request` itself for a submission that did not come
// through the relay, else with the permissions and settings its bound command may use.
async::Task<Result<json::Value>> run_remote_submission(std::shared_ptr<RemoteHost> host, std::string submission_id,
                                                       json::Object request);

}  // namespace kovra::runtime::remote_host
