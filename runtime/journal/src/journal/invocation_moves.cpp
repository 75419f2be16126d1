// The invocation journal's moves between a call's validation and its result.

#include "kovra/runtime/journal/invocation_moves.hpp"

namespace kovra::runtime::journal::invocation {

// An object's members stay at the top level and anything else is wrapped: the string "x" becomes
// {data: "x", outcome: ...}. The outcome is written after the data, so it replaces a member of the
// same name in the tool's own data. Evidence is kept only for a rejected result.
json::Object result_value(const agent_core::ToolResult& result) {
  json::Object out;
  if (result.data.is_object()) {
    out = result.data.as_object();
  } else {
    out["data"] = result.data;
  }
  out["outcome"] = agent_core::name(result.outcome);
  if (result.execution) out["execution"] = result.execution->to_value();
  if (result.outcome == agent_core::Outcome::rejected && !result.evidence.is_null()) out["evidence"] = result.evidence;
  return out;
}

Result<void> dispatch(store::Store::Locked& store, const Ids& ids, const json::Value& action) {
  KOVRA_TRY_VOID(store::invocations::prepare_and_commit(store, ids, action));
  return ok();
}

Result<void> dispatch_steps(store::Store::Locked& store, const Ids& ids, const json::Value& action,
                            std::uint32_t grant_revision) {
  return store::invocations::prepare_dispatch(store, ids, action, true, grant_revision);
}

Result<void> begin(store::Store::Locked& store, std::string_view invocation_id) {
  return store::invocations::begin_execution(store, invocation_id);
}

// The caller's rule, not the outcome itself, decides the receipt.
Result<void> record_receipt(store::Store::Locked& store, std::string_view action_id,
                            const agent_core::ToolResult& result, ReceiptRule rule) {
  const auto receipt = rule(result.outcome);
  std::optional<json::Value> stored;
  // An uncertain receipt is recorded without a value, so the stored row never presents the tool's
  // data as a settled result.
  if (receipt != store::invocations::Receipt::uncertain) stored = json::Value(result_value(result));
  return store::invocations::record_action_receipt(store, action_id, receipt, stored);
}

}  // namespace kovra::runtime::journal::invocation
