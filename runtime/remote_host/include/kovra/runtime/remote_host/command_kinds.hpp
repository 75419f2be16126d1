#pragma once
// The relayed command kinds other than the message kinds, each once admitted and authorized: the
// conversation changes, stopping an agent, cancelling a run or a submission, and answering an
// approval. Each answers what the command's receipt records as its result, and sets
// `outcome_uncertain` just before the step whose effect cannot be undone.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::remote_host {

class RemoteHost;

// "conversation.rename", "conversation.archive", "conversation.delete" through `remote.mutate`.
async::Task<Result<json::Value>> execute_conversation_change(std::shared_ptr<RemoteHost> host, json::Object command,
                                                             bool& outcome_uncertain);
// "agent.stop" of a child agent of the command's conversation.
async::Task<Result<json::Value>> execute_agent_stop(std::shared_ptr<RemoteHost> host, json::Object command,
                                                    bool& outcome_uncertain);
// "run.cancel" of a run, or of a submission of the command's conversation, as host calls.
async::Task<Result<json::Value>> execute_run_cancel(std::shared_ptr<RemoteHost> host, json::Object command,
                                                    bool& outcome_uncertain);
// "approval.resolve" of the conversation's pending approval, still the one the device saw.
async::Task<Result<json::Value>> execute_approval(std::shared_ptr<RemoteHost> host, json::Object command,
                                                  bool& outcome_uncertain);

}  // namespace kovra::runtime::remote_host
