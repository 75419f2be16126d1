#pragma once
// The tools' dispatch procedure: carries one journaled invocation through the last checks (grant,
// contract, arguments, policy, the person's review, the tool's preflight, cancellation) to its
// worker under the call clock, and hands every ending through the same finishing and recording
// steps. Written once over abstract collaborators; each caller supplies its hooks and review gate.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_core/invocation_worker.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/agent_types/run_input.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::invocation {

inline constexpr std::string_view kToolGrantChanged = "tool_grant_changed";
inline constexpr std::string_view kToolContractChanged = "tool_contract_changed";
inline constexpr std::string_view kPermissionReviewRequired = "permission_review_required";

class DispatchHooks {
 public:
  virtual ~DispatchHooks() = default;
  // A result already available for this invocation (used instead of carrying the call out), or
  // nothing.
  virtual async::Task<Result<std::optional<ToolResult>>> begin(agent_types::Invocation invocation) = 0;
  // Nothing when the call may start; a RejectedBeforeDispatch refuses it at the last moment.
  virtual async::Task<Result<void>> before_execution(agent_types::Invocation invocation) = 0;
  // The call's recorded step evidence, in step order.
  virtual async::Task<Result<std::vector<json::Value>>> steps(std::string invocation_id) = 0;
  // Stores the finished result.
  virtual async::Task<Result<void>> record(agent_types::Invocation invocation, ToolResult result) = 0;
};

class ReviewGate {
 public:
  virtual ~ReviewGate() = default;
  // Asks the person about the invocation: approved (true) or not (false).
  virtual async::Task<Result<bool>> review(agent_types::Invocation invocation, std::string reason_code,
                                           async::CancellationToken cancellation) = 0;
};

struct DispatchCollaborators {
  std::shared_ptr<ports::Tool> tool;
  std::shared_ptr<ports::PolicyProvider> policy;
  std::shared_ptr<DispatchHooks> hooks;
  std::shared_ptr<ReviewGate> review;
  // The monotonic time source of the call clock.
  std::shared_ptr<const async::Clock> time;
  // The clock of the call this procedure itself works for, paused during the review; null when
  // none.
  std::shared_ptr<CallClock> outer_clock;
};

// The finished result of one invocation, or the failure that left it without a recorded result
// (changed grant or contract, invalid definition, a collaborator's error, JournalUnavailable).
async::Task<Result<ToolResult>> check_before_dispatch(DispatchCollaborators collaborators, agent_types::Grant grant,
                                                      async::CancellationToken cancellation,
                                                      agent_types::Invocation invocation);

// A result with `outcome` and data {executed, code}.
ToolResult dispatch_result(Outcome outcome, bool executed, std::string_view code);

}  // namespace kovra::agent_core::invocation
