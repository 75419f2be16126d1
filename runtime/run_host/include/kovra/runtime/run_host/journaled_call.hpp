#pragma once
// The one road of a tool call the run host carries out itself: journal the call (its move to
// executing, with the action row of a family that keeps one), act, and record the action's
// receipt. A family brings only its hooks: what its action row says, how its outcome reads as a
// receipt, how a refused move reads to the model, and the act itself. The moves are the invocation
// journal's (`journal::invocation`), each one job on the store's runner; nothing here writes the
// invocation row any other way.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/runtime/journal/invocation_moves.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

using journal::invocation::ReceiptRule;

// A family's part of a journaled call.
struct CallHooks {
  // The action row written as the call moves to executing. None for a call carried out at once:
  // it keeps no action, so no receipt follows, and its result goes back as the act gave it.
  std::optional<json::Value> action;
  agent_types::Effect effect = agent_types::Effect::unknown;
  ReceiptRule receipt = store::invocations::call_receipt;
  // The refusal of the move the model reads (the run no longer acts under the call's grant); none
  // lets the refusal fail the call.
  std::function<std::optional<agent_core::ToolResult>(const Error&)> refused;
  // Carries the call out once it is journaled; for a call with an action, an error reads as the
  // effect's stand-in result.
  std::function<agent_core::ports::Task<Result<agent_core::ToolResult>>()> act;
  // A step batch journals itself: `admit` moves it against the task's live authority (with its
  // action row) in place of the move above, its act reads its own failures, and `settle` records
  // its receipt from the outcome.
  std::function<agent_core::ports::Task<Result<void>>()> admit;
  std::function<agent_core::ports::Task<Result<void>>(agent_core::ToolResult)> settle;
};

// Journals the call, runs the act and records its receipt. A call the engine gave up on (its
// output gate closed) writes no receipt: its action stays open for reconciliation.
agent_core::ports::Task<Result<agent_core::ToolResult>> journaled_call(
    std::shared_ptr<services::RuntimeServices> services, store::invocations::Ids ids, CallHooks hooks,
    async::OutputGate gate);

// The call moved to executing with its action row (after the authority re-check and the resource
// claim), committed before anything acts.
agent_core::ports::Task<Result<void>> journal_dispatch(std::shared_ptr<services::RuntimeServices> services,
                                                       store::invocations::Ids ids, json::Value action);
// A call carried out at once, with no action row and no later receipt, moved to executing.
agent_core::ports::Task<Result<void>> begin_call(std::shared_ptr<services::RuntimeServices> services,
                                                 std::string invocation_id);
// The action's receipt: the word follows the result's outcome under `rule`; an uncertain receipt
// keeps what was stored before.
agent_core::ports::Task<Result<void>> record_receipt(std::shared_ptr<services::RuntimeServices> services,
                                                     std::string action_id, agent_core::ToolResult result,
                                                     ReceiptRule rule = store::invocations::call_receipt);

}  // namespace kovra::runtime::run_host
