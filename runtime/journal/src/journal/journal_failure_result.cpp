// The result of a call whose execution ended in an error, from what the journal holds for it.

#include <vector>

#include "journal_rows.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/failures/failure_records.hpp"
#include "kovra/runtime/journal/reconciliation.hpp"
#include "kovra/runtime/store/action_steps.hpp"
#include "kovra/runtime/store/invocation_rows.hpp"
#include "kovra/runtime/store/invocations.hpp"
#include "kovra/tools_common/device_error.hpp"
#include "kovra/tools_common/tool_results.hpp"

namespace kovra::runtime::journal {
namespace {

using Failed = store::invocations::FailedCall;

// A stored value that is not an object keeps its place as the `data` member of one.
json::Object as_object(json::Value value) {
  // An object passes through as it is, while a stored "done" becomes {"data": "done"}. Callers
  // need an object because they add members to it.
  if (value.is_object()) return std::move(value.as_object());
  json::Object wrapped;
  wrapped["data"] = std::move(value);
  return wrapped;
}

Result<json::Value> stored_result(sqlite::Database& db, std::string_view invocation_id, const Failed& row) {
  // `row.result` is dereferenced unchecked: failure_result calls this only when the row has a
  // result.
  KOVRA_TRY(auto parsed, json::parse(*row.result));
  json::Object result = as_object(std::move(parsed));
  // The outcome is derived from the stored receipt and from whether the row's state is exactly
  // "executed". It then replaces any `outcome` the stored result already had, before the steps are
  // merged in.
  const auto outcome = tools_common::result::receipt_outcome(json::Value(result), row.state == "executed");
  result["outcome"] = agent_core::name(outcome);
  return merge_steps(db, invocation_id, json::Value(std::move(result)));
}

json::Value refused(const Error& error) {
  // A rejected observation brings its own response, which takes precedence over the general
  // rejection below.
  if (auto observation = tools_common::device_error::ObservationRejected::from(error)) return observation->response();
  json::Object out = rejected_outcome(kRejectedBeforeDispatch);
  // For this failure `code` carries the error's message, while `error` keeps the fixed text.
  if (agent_core::failure::is(error, failures::kRemoteScopeDenied)) out["code"] = error.message;
  return json::Value(std::move(out));
}

}  // namespace

json::Object rejected_outcome(std::string_view message) {
  // States that the call did not execute, so it fits only calls known not to have been dispatched.
  return json::Object{{"outcome", "rejected"}, {"status", "rejected"}, {"executed", false}, {"error", message}};
}

Result<json::Value> merge_steps(sqlite::Database& db, std::string_view invocation_id, json::Value result) {
  KOVRA_TRY(const auto records, store::steps::read(db, invocation_id));
  // Without recorded steps the result returns untouched and the call's arguments are never read or
  // parsed.
  if (records.empty()) return result;
  KOVRA_TRY(const auto text, store::invocations::call_arguments(db, invocation_id));
  KOVRA_TRY(const auto arguments, json::parse(text));
  std::vector<json::Value> evidence;
  evidence.reserve(records.size());
  for (const auto& record : records) evidence.push_back(step_of(record.as_object()).to_value());
  const auto* fields = arguments.if_object();
  const auto* actions = fields != nullptr ? fields->if_contains("actions") : nullptr;
  // The planned count comes from the call's `actions` array: five actions with two recorded steps
  // give 5 planned and 2 as evidence. Without such an array the count falls back to the number of
  // records, here 2.
  const std::uint64_t planned =
      actions != nullptr && actions->is_array() ? actions->get_array().size() : records.size();
  KOVRA_TRY_VOID(agent_core::invocation::merge_step_receipts(result, evidence, planned));
  return result;
}

Result<json::Value> failure_result(store::Store::Locked& store, std::string_view invocation_id, const Error& error) {
  auto& db = store.connection();
  KOVRA_TRY(const Failed row, store::invocations::failed_call(db, invocation_id));
  // A stored result wins over anything derived from the error, so the error is not consulted on
  // this path.
  if (row.result) return stored_result(db, invocation_id, row);
  json::Value metadata;
  if (row.metadata) {
    KOVRA_TRY(metadata, json::parse(*row.metadata));
  }
  const DispatchEvidence evidence{row.state, row.has_action, row.has_steps,
                                  store::invocations::dispatches_ui_steps(row.tool, metadata)};
  // A refusal is answered only when the evidence rules out a dispatch. Otherwise the call is
  // reported as interrupted with an unknown effect.
  if (!may_have_dispatched(evidence)) return refused(error);
  auto interrupted = agent_core::invocation::interrupted(true, agent_types::Effect::unknown);
  json::Object& data = interrupted.data.as_object();
  // The invocation id goes out under the member name that read_source accepts as a selector.
  data["action_ref"] = std::string(invocation_id);
  if (auto unconfirmed = agent_core::invocation::WorkerUnconfirmed::from(error)) {
    data["code"] = unconfirmed->code;
    data["worker_unconfirmed"] = true;
  }
  // Steps recorded before the interruption still reach the result. `data` refers into the value
  // moved here, so it must not be used afterwards.
  return merge_steps(db, invocation_id, std::move(interrupted.data));
}

}  // namespace kovra::runtime::journal
