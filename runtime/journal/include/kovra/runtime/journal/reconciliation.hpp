#pragma once
// Settling tool calls left without a recorded result (a crash, a stopped run, a failed worker).
// The result claims no more than the journal proves: a call that provably never left the runtime
// is rejected before dispatch, an interrupted read failed, and anything that may have acted
// uncertain, with a reference to its action so that nothing repeats it blindly.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::journal {

// Receives one record for each invocation whose stored result or metadata could not be read; it
// names the invocation, never its contents.
using SkippedInvocation = std::function<void(const json::Object& record)>;

// Records a result for every unsettled invocation of `run_id` (of every run when none), in the
// order the calls were made, each in its own transaction. An invocation whose stored text does not
// read, or whose recording fails, is reported and left for a later pass; it never stops the
// others. Only the read of the unsettled rows ends the pass. The caller holds the store and has no
// transaction open.
Result<void> reconcile_run(store::Store::Locked& store, store::EventFeed& feed, std::optional<std::string> run_id,
                           const SkippedInvocation& skipped);

// The start-up recovery's last step: every run's unsettled calls, skipped ones logged as warnings.
std::function<Result<void>(store::Store::Locked&)> startup_reconciliation(store::EventFeed& feed);

// The result to record for one call whose execution ended in `error`: its stored result (outcome
// by the receipt rule, step receipts folded in) when it has one; else, when nothing can have been
// sent, the refusal (an observation's own refusal unchanged, otherwise "Tool rejected before
// dispatch." with a remote denial's code); else uncertain with a reference to its action, marked
// when a worker did not confirm. Writes nothing; the caller holds the store.
Result<json::Value> failure_result(store::Store::Locked& store, std::string_view invocation_id, const Error& error);

// `result` with the call's recorded step receipts folded in; unchanged when it has none.
Result<json::Value> merge_steps(sqlite::Database& db, std::string_view invocation_id, json::Value result);

inline constexpr std::string_view kRejectedBeforeDispatch = "Tool rejected before dispatch.";

// The record of a refused execution: {outcome, status: "rejected", executed: false, error}.
json::Object rejected_outcome(std::string_view message);

// Whether the invocation may have been dispatched, from what the journal holds for it.
struct DispatchEvidence {
  std::string status;  // the action's status when it has a row, else the invocation's state
  bool has_action = false;
  bool has_steps = false;
  bool ui_steps = false;
};
bool may_have_dispatched(const DispatchEvidence& evidence);

}  // namespace kovra::runtime::journal
