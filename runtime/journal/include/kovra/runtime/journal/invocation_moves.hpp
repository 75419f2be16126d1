#pragma once
// The invocation journal: the one owner of a tool call's states. A call is planned with its turn,
// validated as it starts (`RuntimeJournal::start_tool`), executing once it is journaled for
// dispatch (with its action row when its family keeps one), given its action's receipt when it
// ends, and finalized with its result (`record_finished_call`). The run host carries calls out
// but moves an invocation only through the functions below, each inside a job of its own; the
// store's `invocations` statements guard every move by the state it leaves.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kovra/agent_core/tool_result.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/invocations.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::journal::invocation {

using Ids = store::invocations::Ids;
// How a family's outcome reads as its action's receipt (`store::invocations::call_receipt` for a
// call sent whole, `batch_receipt` for a step batch).
using ReceiptRule = store::invocations::Receipt (*)(agent_core::Outcome);

// The result as it is stored: the tool's own members with its outcome, execution record and (for
// a refusal) evidence set among them.
json::Object result_value(const agent_core::ToolResult& result);

// validated -> executing with the call's action row, after the authority re-check and the
// resource claim, in a transaction of its own committed before anything acts.
Result<void> dispatch(store::Store::Locked& store, const Ids& ids, const json::Value& action);

// The same move inside the caller's transaction, for a step batch admitted against the task's
// live authority: its action row says that it sends its steps one by one.
Result<void> dispatch_steps(store::Store::Locked& store, const Ids& ids, const json::Value& action,
                            std::uint32_t grant_revision);

// validated -> executing for a call carried out at once, with no action row and no later receipt.
Result<void> begin(store::Store::Locked& store, std::string_view invocation_id);

// The action's receipt: the word follows the result's outcome under `rule`; an uncertain receipt
// proves nothing new, so the result stored before stays.
Result<void> record_receipt(store::Store::Locked& store, std::string_view action_id,
                            const agent_core::ToolResult& result, ReceiptRule rule);

}  // namespace kovra::runtime::journal::invocation
