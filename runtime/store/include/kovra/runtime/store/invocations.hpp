#pragma once
// The invocation journal's moves between a call's validation and its result: the dispatch that
// turns a validated invocation into an executing one with its action row (after the authority
// re-check and the resource claim, in one transaction), and the action's receipt. Every move is
// guarded by the state it leaves, so a call is never dispatched twice and a terminal receipt is
// never overwritten.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_core/tool_result.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/collaborators.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store::invocations {

inline constexpr std::string_view kNotDispatchable = "Invocation is no longer dispatchable.";
inline constexpr std::string_view kTerminalReceipt = "Action already has a terminal receipt or does not exist.";

struct Ids {
  std::string conversation_id;
  std::string run_id;
  std::string invocation_id;
};

// The receipt words an action may take.
enum class Receipt : std::uint8_t { executed, rejected, failed, uncertain };
std::string_view word(Receipt receipt);
// The receipt of a files, process or MCP call from its outcome: a call that neither succeeded nor
// was refused nor ended unknown is `failed`.
Receipt call_receipt(agent_core::Outcome outcome);
// The receipt of an admitted browser or desktop step batch from its outcome: the word says whether
// the batch was dispatched, so only a refusal before any input and an unknown ending differ from
// `executed`; a failed, cancelled or pending batch may have sent steps already.
Receipt batch_receipt(agent_core::Outcome outcome);

// Inside the caller's transaction: authority, the grant revision (step batches only), the
// resource claim, the guarded move to `executing`, then the action row.
Result<void> prepare_dispatch(Store::Locked& store, const Ids& ids, const json::Value& action, bool ui_steps,
                              std::uint32_t grant_revision,
                              const Collaborators& collaborators = default_collaborators());

// `prepare_dispatch` in a transaction of its own, committed; answers the action id.
Result<std::string> prepare_and_commit(Store::Locked& store, const Ids& ids, const json::Value& action,
                                       const Collaborators& collaborators = default_collaborators());

inline constexpr std::string_view kCapabilityDisabled = "This capability is disabled in Settings.";

// For a call carried out at once, with no action row and no later receipt: in a transaction of its
// own, a browser or desktop tool whose switch is off is refused, the authority re-checked, the
// resources claimed and the invocation moved from `validated` to `executing`.
Result<void> begin_execution(Store::Locked& store, std::string_view invocation_id,
                             const Collaborators& collaborators = default_collaborators());

// The action's receipt on both rows, in one transaction. A receipt without a result keeps the
// stored one.
Result<void> record_action_receipt(Store::Locked& store, std::string_view action_id, Receipt receipt,
                                   const std::optional<json::Value>& result);

// Whether the invocation sends its steps one by one, each journaled first, so that an action
// without a step row proves nothing went out.
bool dispatches_ui_steps(std::string_view tool, const json::Value& metadata);

}  // namespace kovra::runtime::store::invocations
