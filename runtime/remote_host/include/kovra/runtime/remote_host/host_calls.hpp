#pragma once
// Host calls: the runtime asks the desktop app's main process for something only it holds (the
// bootstrap record, the model lists, the MCP catalogue, ...) with a `host_call` line, and waits for
// its `host.call.resolve`.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/host_contract/host_call.hpp"

namespace kovra::runtime::remote_host {

class RemoteHost;

// One host call waiting for its answer: the whole params object of `host.call.resolve`, or none
// when the entry was dropped unanswered. Set once, then `answered` fires.
struct PendingHostCall {
  std::mutex lock;
  std::optional<json::Value> answer;
  bool settled = false;
  async::Notify answered;
};

// Whether the desktop app answers host calls of `method`, as the host's gate says (the method
// table's rows marked for host calls).
bool host_call_allowed(const RemoteHost& host, std::string_view method);

// Writes {"host_call":{"nonce","method","params"}} and waits up to 300 s for the answer: its
// `result` when `ok` is exactly true, else its `error` text or "remote_command_failed". A method the
// gate does not allow is refused with "remote_host_call_unsupported" and nothing is written.
async::Task<Result<json::Value>> host_call(std::shared_ptr<RemoteHost> host, std::string method, json::Value params);

// Hands the whole params object of `host.call.resolve` to the host call waiting under `nonce`; a
// late or unknown nonce changes nothing.
void resolve(RemoteHost& host, const std::string& nonce, json::Value params);

}  // namespace kovra::runtime::remote_host
