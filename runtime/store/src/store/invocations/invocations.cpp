// Journal moves of a tool call: dispatch with its action row, and the action's receipt.

#include "kovra/runtime/store/invocations.hpp"

#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_types/tools_codecs.hpp"
#include "kovra/base/json_record.hpp"
#include "kovra/runtime/store/dispatch_authority.hpp"
#include "kovra/runtime/store/resource_holds.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/tools_common/tool_results.hpp"

namespace kovra::runtime::store::invocations {
namespace {

// Claims the resource domains the call's stored definition names.
Result<void> acquire_resources(sqlite::Database& db, std::string_view invocation_id, std::string_view run_id) {
  KOVRA_TRY(auto stmt,
            detail::bound(db, "SELECT json_extract(metadata,'$.definition') FROM tool_invocations WHERE id=?1",
                          invocation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Error::coded("not_found", "Query returned no rows");
  // json_extract gives NULL both for absent metadata and for metadata without a definition, so
  // either one stops the dispatch.
  if (stmt.column_is_null(0)) return Error::coded("invalid_definition", "The invocation holds no tool definition");
  KOVRA_TRY(const auto definition, json::read_text<agent_types::ToolDefinition>(stmt.column_text(0)));
  // The definition is already parsed out of the row, so the read can end before the hold
  // statements run on the same connection.
  stmt.reset();
  KOVRA_TRY(const auto refusal, holds::acquire_desktop(db, invocation_id, run_id, definition));
  if (refusal) return refusal->error();
  return ok();
}

}  // namespace

// These words are stored as the action's status and the call's state, and SQL conditions match on
// them, so changing one affects stored rows.
std::string_view word(Receipt receipt) {
  switch (receipt) {
    case Receipt::executed: return "executed";
    case Receipt::rejected: return "rejected";
    case Receipt::failed: return "failed";
    case Receipt::uncertain: return "uncertain";
  }
  // A value outside the enumerators claims neither success nor failure.
  return "uncertain";
}

// For a single call, only success counts as executed; cancelled and pending are recorded as
// failed.
Receipt call_receipt(agent_core::Outcome outcome) {
  switch (outcome) {
    case agent_core::Outcome::succeeded: return Receipt::executed;
    case agent_core::Outcome::rejected: return Receipt::rejected;
    case agent_core::Outcome::uncertain: return Receipt::uncertain;
    case agent_core::Outcome::failed:
    case agent_core::Outcome::cancelled:
    case agent_core::Outcome::pending: return Receipt::failed;
  }
  return Receipt::failed;
}

// For a batch, a failed, cancelled or pending outcome still counts as executed; only uncertain and
// rejected keep their own word. The same failed outcome gives `failed` in call_receipt, so the two
// mappings are not interchangeable.
Receipt batch_receipt(agent_core::Outcome outcome) {
  switch (outcome) {
    case agent_core::Outcome::uncertain: return Receipt::uncertain;
    case agent_core::Outcome::rejected: return Receipt::rejected;
    case agent_core::Outcome::succeeded:
    case agent_core::Outcome::failed:
    case agent_core::Outcome::cancelled:
    case agent_core::Outcome::pending: return Receipt::executed;
  }
  return Receipt::executed;
}

// Moves a validated call to executing and creates its action row. It must run inside the caller's
// transaction, which the authority recheck enforces: the steps write one after another, and an
// error halfway relies on that transaction not being committed.
Result<void> prepare_dispatch(Store::Locked& store, const Ids& ids, const json::Value& action, bool ui_steps,
                              std::uint32_t grant_revision, const Collaborators& collaborators) {
  auto& db = store.connection();
  KOVRA_TRY(const auto authority, dispatch_authority::recheck(store, ids.run_id, collaborators));
  // The revision is compared for UI steps only; other callers can pass any number, as
  // prepare_and_commit does with 0.
  if (ui_steps && authority.grant_revision != grant_revision) return dispatch_authority::grant_changed();
  // A call another dispatcher already moved on is refused as such, before its resources would be
  // claimed a second time; the guarded move below still decides.
  KOVRA_TRY(const bool dispatchable,
            detail::ask(db,
                        "SELECT EXISTS(SELECT 1 FROM tool_invocations WHERE id=?1 AND run_id=?2 AND "
                        "conversation_id=?3 AND state='validated')",
                        std::string_view(ids.invocation_id), std::string_view(ids.run_id),
                        std::string_view(ids.conversation_id)));
  if (!dispatchable) return Error::coded("invocation_not_dispatchable", kNotDispatchable);
  KOVRA_TRY_VOID(acquire_resources(db, ids.invocation_id, ids.run_id));
  // UI dispatches also leave a mark in the metadata, which dispatches_ui_steps later reads as
  // direct evidence.
  const std::string_view move =
      ui_steps ? "UPDATE tool_invocations SET state='executing',metadata=json_set(metadata,'$.dispatch_evidence',"
                 "'ui_steps') WHERE id=?1 AND run_id=?2 AND conversation_id=?3 AND state='validated'"
               : "UPDATE tool_invocations SET state='executing' WHERE id=?1 AND run_id=?2 AND conversation_id=?3 "
                 "AND state='validated'";
  KOVRA_TRY_VOID(detail::exec(db, move, std::string_view(ids.invocation_id), std::string_view(ids.run_id),
                              std::string_view(ids.conversation_id)));
  // Exactly one row must have moved; otherwise no action row is written for a call this dispatcher
  // does not own.
  if (db.changes() != 1) return Error::coded("invocation_not_dispatchable", kNotDispatchable);
  const std::string text = json::to_string(action);
  const std::string now = now_rfc3339();
  // The action takes the invocation's id as its own, which lets record_action_receipt update both
  // rows with one id. Its result stays NULL until a receipt arrives.
  return detail::exec(db,
                      "INSERT INTO actions(id,run_id,action,status,result,created_at) VALUES(?1,?2,?3,'executing',"
                      "NULL,?4)",
                      std::string_view(ids.invocation_id), std::string_view(ids.run_id), std::string_view(text),
                      std::string_view(now));
}

// Decides whether a call is one that goes out as UI steps. The mark left at dispatch settles it;
// without that, the stored contract must name this very tool, its expected group and version 2.
bool dispatches_ui_steps(std::string_view tool, const json::Value& metadata) {
  const auto* fields = metadata.if_object();
  if (fields == nullptr) return false;
  if (const auto* evidence = fields->if_contains("dispatch_evidence");
      evidence != nullptr && evidence->is_string() && evidence->get_string() == "ui_steps") {
    return true;
  }
  std::string_view group_word;
  if (tool == "desktop_action") group_word = "computer";
  if (tool == "browser_action") group_word = "browser";
  // Other tools have no UI contract, so only the explicit mark can qualify them.
  if (group_word.empty()) return false;
  const auto* contract = fields->if_contains("contract");
  if (contract == nullptr || !contract->is_object()) return false;
  const auto& c = contract->get_object();
  const auto* id = c.if_contains("id");
  const auto* group = c.if_contains("group");
  const auto* version = c.if_contains("version");
  // A JSON integer may be held as signed or unsigned, so both are tried; 2.0 or the text "2" does
  // not match.
  const bool version_two = version != nullptr && ((version->is_int64() && version->get_int64() == 2) ||
                                                  (version->is_uint64() && version->get_uint64() == 2));
  return id != nullptr && id->is_string() && id->get_string() == tool && group != nullptr && group->is_string() &&
         group->get_string() == group_word && version_two;
}

namespace {

// Whether the person switched off the device surface `tool` works on.
bool switched_off(const Capabilities& switches, std::string_view tool) {
  // Acting and observing share one switch per surface; tools outside these two surfaces are not
  // affected by the switches.
  if (tool == "browser_action" || tool == "browser_observe") return !switches.browser;
  if (tool == "desktop_action" || tool == "desktop_observe") return !switches.computer;
  return false;
}

// Starts a call without creating an action row, unlike prepare_dispatch. The run id is taken from
// the stored row, not from the caller.
Result<void> begin_in_transaction(Store::Locked& store, std::string_view invocation_id,
                                  const Collaborators& collaborators) {
  auto& db = store.connection();
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT run_id,tool FROM tool_invocations WHERE id=?1", invocation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Error::coded("not_found", "Query returned no rows");
  // Copied because SQLite's column text does not outlive the reset below.
  const std::string run_id(stmt.column_text(0));
  const std::string tool(stmt.column_text(1));
  stmt.reset();
  // Tested first, so a call on a switched-off surface is rejected before its authority is
  // rechecked or resources are claimed.
  if (switched_off(store.state().capabilities, tool)) {
    return agent_core::invocation::RejectedBeforeDispatch{"capability_disabled", std::string(kCapabilityDisabled), {}}
        .error();
  }
  KOVRA_TRY_VOID(dispatch_authority::recheck(store, run_id, collaborators));
  KOVRA_TRY_VOID(acquire_resources(db, invocation_id, run_id));
  KOVRA_TRY_VOID(detail::exec(db, "UPDATE tool_invocations SET state='executing' WHERE id=?1 AND state='validated'",
                              invocation_id));
  // No changed row means the call is missing or not in the validated state; the error also skips
  // the commit, so the claim made above is not committed.
  if (db.changes() != 1) return Error::coded("invocation_not_dispatchable", kNotDispatchable);
  return ok();
}

}  // namespace

// An error inside returns before the commit, so the resource claim and the state move are
// committed together or not at all.
Result<void> begin_execution(Store::Locked& store, std::string_view invocation_id, const Collaborators& collaborators) {
  KOVRA_TRY(auto tx, store.transaction());
  KOVRA_TRY_VOID(begin_in_transaction(store, invocation_id, collaborators));
  return detail::commit(tx);
}

Result<std::string> prepare_and_commit(Store::Locked& store, const Ids& ids, const json::Value& action,
                                       const Collaborators& collaborators) {
  KOVRA_TRY(auto tx, store.transaction());
  KOVRA_TRY_VOID(prepare_dispatch(store, ids, action, false, 0, collaborators));
  KOVRA_TRY_VOID(detail::commit(tx));
  // The same id names the new action, so the caller can pass it to record_action_receipt.
  return ids.invocation_id;
}

// Settles an action and its call in one transaction, then the resource holds if a result came with
// the receipt.
Result<void> record_action_receipt(Store::Locked& store, std::string_view action_id, Receipt receipt,
                                   const std::optional<json::Value>& result) {
  auto& db = store.connection();
  KOVRA_TRY(auto tx, store.transaction());
  const std::string_view status = word(receipt);
  std::optional<std::string> text;
  if (result) text = json::to_string(*result);
  // An uncertain action can still be settled by a later receipt, while executed, rejected and
  // failed are final. COALESCE keeps the stored result when the new receipt brings none.
  KOVRA_TRY_VOID(detail::exec(db,
                              "UPDATE actions SET status=?2,result=COALESCE(?3,result) WHERE id=?1 AND status IN "
                              "('prepared','executing','uncertain')",
                              action_id, status, text));
  // An unknown action id ends here too, since it also changes no row.
  if (db.changes() == 0) return Error::coded("action_settled", kTerminalReceipt);
  // Needs no state condition of its own: the guarded action update above has already decided that
  // this receipt counts.
  KOVRA_TRY_VOID(detail::exec(db, "UPDATE tool_invocations SET state=?2,result=COALESCE(?3,result) WHERE id=?1",
                              action_id, status, text));
  // Without a result there is no outcome to derive, and this function leaves the holds as they
  // are.
  if (result) {
    const auto outcome = tools_common::result::receipt_outcome(*result, receipt == Receipt::executed);
    KOVRA_TRY_VOID(holds::settle_with_processes(db, action_id, agent_core::name(outcome), *result));
  }
  return detail::commit(tx);
}

}  // namespace kovra::runtime::store::invocations
