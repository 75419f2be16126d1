// Journal the call, act, record the receipt: the run host's one road of a tool call.

#include "kovra/runtime/run_host/journaled_call.hpp"

#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/run_host/local_dispatch.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::run_host {

using agent_core::ToolResult;
using agent_core::ports::Task;

// Carries one tool call through the journal: the action is committed first, then the hook acts,
// then the receipt is stored. journaled_call keeps that order and stops if the first write fails,
// so the hook does not act on a call that was not journaled. Each store step is a lambda that owns
// its data and runs as a plain store job. The invocation id links the journaled action with its
// receipt.
Task<Result<void>> journal_dispatch(std::shared_ptr<services::RuntimeServices> services,
                                    store::invocations::Ids ids, json::Value action) {
  auto dispatch = [ids = std::move(ids), action = std::move(action)](store::Store::Locked& store) -> Result<void> {
    KOVRA_TRY_VOID(store::invocations::prepare_and_commit(store, ids, action));
    return ok();
  };
  auto job = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(dispatch));
  co_return co_await std::move(job);
}

// A separate step that journaled_call does not take itself, so code that needs the execution
// marked as begun must call it.
Task<Result<void>> begin_call(std::shared_ptr<services::RuntimeServices> services, std::string invocation_id) {
  auto begin = [id = std::move(invocation_id)](store::Store::Locked& store) {
    return store::invocations::begin_execution(store, id);
  };
  auto job = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(begin));
  co_return co_await std::move(job);
}

Task<Result<void>> record_receipt(std::shared_ptr<services::RuntimeServices> services, std::string action_id,
                                  ToolResult result, ReceiptRule rule) {
  // The caller's rule, not this function, decides which receipt an outcome earns.
  const auto receipt = rule(result.outcome);
  std::optional<json::Value> stored;
  // An uncertain receipt proves nothing new: whatever was stored before stays.
  if (receipt != store::invocations::Receipt::uncertain) stored = result_value(result);
  auto record = [action_id = std::move(action_id), receipt, stored = std::move(stored)](store::Store::Locked& store) {
    return store::invocations::record_action_receipt(store, action_id, receipt, stored);
  };
  auto job = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(record));
  co_return co_await std::move(job);
}

Task<Result<ToolResult>> journaled_call(std::shared_ptr<services::RuntimeServices> services,
                                        store::invocations::Ids ids, CallHooks hooks, async::OutputGate gate) {
  // Copied before ids is moved into the journal step, because the receipt is recorded under this
  // id.
  const std::string action_id = ids.invocation_id;
  auto journaled = co_await journal_dispatch(services, std::move(ids), std::move(hooks.action));
  if (!journaled) co_return std::move(journaled).error();

  auto acted = co_await hooks.act();
  // A failed act is passed on with the hook's effect, and from_execution_error yields either a
  // result to record or an error.
  Result<ToolResult> result = acted ? std::move(acted)
                                    : agent_core::invocation::from_execution_error(acted.error(), hooks.effect);
  // An error that remains here returns without a receipt, leaving the journaled action without
  // one.
  if (!result) co_return result;
  // A worker the engine gave up on writes nothing more: its action stays open for reconciliation.
  auto pass = gate.enter();
  // With the gate closed the caller still gets the result; only the receipt is left out.
  if (!pass) co_return result;
  auto receipted = co_await record_receipt(services, action_id, *result, hooks.receipt);
  // A failed receipt write replaces the tool's result although the hook has already acted, so an
  // error from this function does not mean that nothing happened.
  if (!receipted) co_return std::move(receipted).error();
  co_return result;
}

}  // namespace kovra::runtime::run_host
