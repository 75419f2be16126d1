#pragma once
// Approvals of a hosted run's tool calls. The engine asks by polling the run's queued inputs for an
// answer naming the call and its exact fingerprint; the runtime records each question as a pending
// `approvals` row (what the app lists and answers by id) and turns the person's answer into that
// queued input, in the same transaction as the row's new status.

#include <string>
#include <string_view>

#include "kovra/agent_types/tools.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::session {

// Records the pending question for `invocation`; answers the approval id.
Result<std::string> record_pending_approval(store::Store::Locked& store, const agent_types::Invocation& invocation);

// Answers the pending approval `approval_id` for the call it names: the row becomes `approved` or
// `rejected` and the run receives the answer input, both or neither. An approval that is not
// pending fails with the row's refusal and queues nothing.
Result<void> answer_approval(store::Store::Locked& store, std::string_view approval_id, bool approved);

}  // namespace kovra::runtime::session
