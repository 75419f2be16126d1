// Journal the call, act, record the receipt: the run host's one road of a tool call.

#include "kovra/runtime/run_host/journaled_call.hpp"

#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::ToolResult;
using agent_core::ports::Task;

// The move to executing: with the action row when the call keeps one, else the bare move.
Task<Result<void>> journal_move(std::shared_ptr<services::RuntimeServices> services, store::invocations::Ids ids,
                                std::optional<json::Value> action) {
  auto move = [ids = std::move(ids), action = std::move(action)](store::Store::Locked& store) -> Result<void> {
    if (action) return journal::invocation::dispatch(store, ids, *action);
    return journal::invocation::begin(store, ids.invocation_id);
  };
  auto job = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(move));
  co_return co_await std::move(job);
}

}  // namespace

Task<Result<void>> journal_dispatch(std::shared_ptr<services::RuntimeServices> services,
                                    store::invocations::Ids ids, json::Value action) {
  return journal_move(std::move(services), std::move(ids), std::optional<json::Value>(std::move(action)));
}

Task<Result<void>> begin_call(std::shared_ptr<services::RuntimeServices> services, std::string invocation_id) {
  auto begin = [id = std::move(invocation_id)](store::Store::Locked& store) {
    return journal::invocation::begin(store, id);
  };
  auto job = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(begin));
  co_return co_await std::move(job);
}

Task<Result<void>> record_receipt(std::shared_ptr<services::RuntimeServices> services, std::string action_id,
                                  ToolResult result, ReceiptRule rule) {
  auto record = [action_id = std::move(action_id), result = std::move(result), rule](store::Store::Locked& store) {
    return journal::invocation::record_receipt(store, action_id, result, rule);
  };
  auto job = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(record));
  co_return co_await std::move(job);
}

Task<Result<ToolResult>> journaled_call(std::shared_ptr<services::RuntimeServices> services,
                                        store::invocations::Ids ids, CallHooks hooks, async::OutputGate gate) {
  const std::string action_id = ids.invocation_id;
  const bool self_journaled = static_cast<bool>(hooks.admit);
  const bool keeps_action = hooks.action.has_value();
  Result<void> journaled = ok();
  if (self_journaled) {
    journaled = co_await hooks.admit();
  } else {
    journaled = co_await journal_move(services, std::move(ids), std::move(hooks.action));
  }
  if (!journaled) {
    if (hooks.refused) {
      if (auto refusal = hooks.refused(journaled.error())) co_return std::move(*refusal);
    }
    co_return std::move(journaled).error();
  }

  auto acted = co_await hooks.act();
  if (!keeps_action && !self_journaled) co_return acted;
  Result<ToolResult> result = acted || self_journaled
                                  ? std::move(acted)
                                  : agent_core::invocation::from_execution_error(acted.error(), hooks.effect);
  if (!result) co_return result;
  // A worker the engine gave up on writes nothing more: its action stays open for reconciliation.
  auto pass = gate.enter();
  if (!pass) co_return result;
  Result<void> receipted = ok();
  if (self_journaled) {
    receipted = co_await hooks.settle(*result);
  } else {
    receipted = co_await record_receipt(services, action_id, *result, hooks.receipt);
  }
  if (!receipted) co_return std::move(receipted).error();
  co_return result;
}

}  // namespace kovra::runtime::run_host
