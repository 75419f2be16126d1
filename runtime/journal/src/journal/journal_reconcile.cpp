// Reconciliation of invocations left without a recorded result.

#include <vector>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/journal/journal_tool_results.hpp"
#include "kovra/runtime/journal/reconciliation.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/store/invocation_rows.hpp"
#include "kovra/runtime/store/invocations.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/tools_common/tool_results.hpp"

namespace kovra::runtime::journal {
namespace {

using Unsettled = store::invocations::UnsettledCall;

// The effect the planner recorded in the call's contract; anything unreadable is unknown.
agent_types::Effect contract_effect(const json::Value& metadata) {
  // Each lookup runs only if the one before it found something, so null metadata, a missing
  // contract or a non-string effect all end as unknown. {"contract":{"effect":"read"}} gives read;
  // an effect of "delete" gives unknown.
  const auto* fields = metadata.if_object();
  const auto* contract = fields != nullptr ? fields->if_contains("contract") : nullptr;
  const auto* effect = contract != nullptr && contract->is_object() ? contract->get_object().if_contains("effect")
                                                                    : nullptr;
  if (effect == nullptr || !effect->is_string()) return agent_types::Effect::unknown;
  if (effect->get_string() == "read") return agent_types::Effect::read;
  if (effect->get_string() == "write") return agent_types::Effect::write;
  return agent_types::Effect::unknown;
}

// The result the journal proves for one row; an unreadable stored text is an error.
Result<json::Object> derived_result(const Unsettled& row) {
  // The action's stored result wins over the invocation's own; only when both are absent is an
  // interrupted result made up from the evidence.
  const auto& stored = row.action_result ? row.action_result : row.result;
  json::Value result;
  if (stored) {
    auto parsed = json::parse(*stored);
    if (!parsed) return std::move(parsed).error();
    result = std::move(*parsed);
  } else {
    // Stays null when the row has no metadata, which contract_effect reads as an unknown effect.
    json::Value metadata;
    if (row.metadata) {
      auto parsed = json::parse(*row.metadata);
      if (!parsed) return std::move(parsed).error();
      metadata = std::move(*parsed);
    }
    // The action's status stands in for the invocation's state when there is an action. Its
    // presence is passed separately because the UI-step exception in may_have_dispatched holds
    // only for actions.
    DispatchEvidence evidence{row.action_status.value_or(row.state), row.action_status.has_value(), row.has_steps,
                              store::invocations::dispatches_ui_steps(row.tool, metadata)};
    auto interrupted = agent_core::invocation::interrupted(may_have_dispatched(evidence), contract_effect(metadata));
    result = std::move(interrupted.data);
    // Only an uncertain outcome carries the invocation's id, so the result names the call whose
    // effect is in doubt.
    if (interrupted.outcome == agent_core::Outcome::uncertain && result.is_object()) {
      result.as_object()["action_ref"] = row.id;
    }
  }
  // settle_one adds an "outcome" member, so the result must be an object: a stored 5 becomes
  // {"data":5}.
  if (!result.is_object()) {
    json::Object wrapped;
    wrapped["data"] = std::move(result);
    result = std::move(wrapped);
  }
  return std::move(result.as_object());
}

// Uses one transaction per row; an error before the commit returns early and leaves the feed
// unsettled.
Result<void> settle_one(store::Store::Locked& store, store::EventFeed& feed, const Unsettled& row,
                        json::Object result) {
  const std::string_view word = row.action_status ? std::string_view(*row.action_status) : std::string_view(row.state);
  // Judged on a copy, before "outcome" is overwritten below, so a stored outcome is still there to
  // be read.
  const auto outcome = tools_common::result::receipt_outcome(json::Value(result), word == "executed");
  result["outcome"] = agent_core::name(outcome);
  agent_core::ToolResult recorded;
  recorded.outcome = outcome;
  recorded.data = json::Value(std::move(result));
  KOVRA_TRY(auto tx, store.transaction());
  KOVRA_TRY_VOID(record_finished_call(store, feed, row.id, recorded));
  KOVRA_TRY_VOID(store::detail::commit(tx));
  // Comes after the commit, so the feed is settled only for a call whose record is stored.
  return feed.settle(store);
}

}  // namespace

// Recorded steps decide first, whatever the status. An action that works through UI steps but has
// none did not dispatch, even if its status is "executing". Otherwise only the four early words
// rule dispatch out, so an unfamiliar status counts as possibly dispatched.
bool may_have_dispatched(const DispatchEvidence& evidence) {
  if (evidence.has_steps) return true;
  if (evidence.has_action && evidence.ui_steps) return false;
  const auto& s = evidence.status;
  return !(s == "planned" || s == "validated" || s == "prepared" || s == "rejected");
}

Result<void> reconcile_run(store::Store::Locked& store, store::EventFeed& feed, std::optional<std::string> run_id,
                           const SkippedInvocation& skipped) {
  KOVRA_TRY(const auto rows, store::invocations::unsettled_calls(store.connection(), run_id));
  for (const auto& row : rows) {
    // One damaged row must not keep every other call of every run unsettled at each start: it is
    // reported by id and code and left for a later pass (its transaction rolled back).
    auto result = derived_result(row);
    // A result that cannot be derived fails before any transaction is opened, and its error takes
    // the same path as a failed write.
    auto settled = result ? settle_one(store, feed, row, std::move(*result)) : Result<void>(result.error());
    if (!settled && skipped) {
      skipped(json::Object{{"event", "invocation_not_reconciled"}, {"invocation_id", row.id},
                           {"code", settled.error().code}});
    }
  }
  // Skipped rows do not fail the pass; only a failed read of the list does.
  return ok();
}

// The returned function keeps a reference to the feed, which must outlive it.
std::function<Result<void>(store::Store::Locked&)> startup_reconciliation(store::EventFeed& feed) {
  return [&feed](store::Store::Locked& store) {
    auto warn = [](const json::Object& record) { logging::event(logging::Level::warn, record); };
    return reconcile_run(store, feed, std::nullopt, warn);
  };
}

}  // namespace kovra::runtime::journal
