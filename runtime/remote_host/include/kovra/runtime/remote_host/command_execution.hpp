#pragma once
// Relayed commands: what another device of the account asks this host to do, carried out at most
// once. Each command is recorded under its id through the remote bookkeeping methods, authorized
// by the relay, carried out in process or as host calls to the desktop app, and answered with the
// receipt the store keeps, so a copy the relay sends again is answered and never run twice.

#include <memory>
#include <optional>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::remote_host {

class RemoteHost;

// One item of a `commands` frame, its command already checked against the contract.
struct CommandItem {
  json::Object command;
  std::string expires_at;  // the item's text; empty when it had none
  bool reconcile_only = false;
};

// The task of one item: waits for the command lock (except "run.cancel" and "agent.stop"),
// processes the command, sends its `receipt` frame, and takes the id out of the in-flight set.
async::Task<void> command_task(std::shared_ptr<RemoteHost> host, CommandItem item);

// Always a receipt: the recorded outcome, the uncertain one, or the local rejection.
async::Task<json::Value> process_command(std::string expires_at, std::shared_ptr<RemoteHost> host,
                                         json::Object command, bool reconcile_only);

// Admission, authorization and the kind's work. A refused admission or lookup answers the local
// rejected receipt and records nothing; a failure after admission is the error. Sets
// `outcome_uncertain` just before a step whose effect cannot be undone.
async::Task<Result<json::Value>> execute_command(std::string expires_at, std::shared_ptr<RemoteHost> host,
                                                 json::Object command, bool reconcile_only,
                                                 bool& outcome_uncertain);

// {"command_id", "status": "uncertain", "result": null, "error": "remote_outcome_requires_reconciliation"},
// never stored.
json::Value uncertain_receipt(std::string command_id);
// {"command_id", "status": "rejected", "result": null, "error": code}, never stored.
json::Value rejected_receipt(std::string command_id, std::string code);
// The status is the JSON string "accepted".
bool is_accepted(const json::Value& status);

// The code of an agent service's refusal ("agent_not_found", "agent_parent_gone",
// "conversation_busy", "fork_source_unknown"); none for any other failure.
std::optional<std::string> agent_error_code(const Error& error);
// Such a refusal as "remote_" followed by its code; any other failure unchanged.
Error remote_agent_error(Error error);

// False when no hash is expected; else the payload's `action_hash` is that string.
bool action_hash_matches(const std::optional<std::string>& expected, const json::Value& payload);
// The hash an "approval.resolve" payload must carry for the pending approval `approval`: its own
// `action_hash` when the payload names the approval's scheme; the SHA-256 of the action's compact
// text when the payload names no scheme; none otherwise.
std::optional<std::string> expected_action_hash(const json::Value& approval, const json::Value& payload);

}  // namespace kovra::runtime::remote_host
