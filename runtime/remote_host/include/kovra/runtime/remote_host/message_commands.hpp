#pragma once
// The relayed commands that carry a message ("conversation.create", "conversation.send",
// "run.steer"): handed to the desktop app as a submission, as input of the conversation's going
// run, or as a new run, each ending in one host call identified by the command id.

#include <memory>
#include <optional>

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

// The permissions a relayed command asks for: its payload's `permissions` when set, else the
// host's whole grant from `configuration` (the answer of `remote.configuration`); null for neither.
json::Value command_permissions(const json::Value& payload, const json::Value& configuration);

// The run among the desktop status's `runs` whose conversation is the command's; none for a
// command without a conversation.
std::optional<json::Value> conversation_run(const json::Array& runs, const json::Object& command);

}  // namespace kovra::runtime::remote_host
