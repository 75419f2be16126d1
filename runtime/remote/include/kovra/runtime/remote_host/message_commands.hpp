#pragma once
// The relayed commands that carry a message ("conversation.create", "conversation.send",
// "run.steer"): handed to the desktop app as a submission, as input of the conversation's going
// run, or as a new run, each ending in one host call identified by the command id.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::remote_host {

class RemoteHost;

// Carries out an admitted, authorized message command; the answer of the route's last host call.
// Sets `outcome_uncertain` just before the call whose effect cannot be undone; the caller owns the
// flag and keeps it alive across the wait.
async::Task<Result<json::Value>> execute_message_command(std::shared_ptr<RemoteHost> host, json::Object command,
                                                         bool& outcome_uncertain);

}  // namespace kovra::runtime::remote_host
