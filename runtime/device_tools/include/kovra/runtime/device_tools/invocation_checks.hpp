#pragma once
// The engine's checks around one delegated tool call, from the grant and contract comparison to
// the recorded result: the argument check, the policy's decision, admission into the journal, the
// tool's preflight, the remote party's approval, the dispatch, and the execution under the call's
// deadline with its stop grace. Every result reached here is completed with the call's step
// receipts and recorded once through the journal.
//
// The journal is an interface so the timing rules can be tried with tools that sleep, ignore
// their cancellation or wait for review, on a manual clock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/agent_types/run_input.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::device_tools {

namespace check_code {
inline constexpr std::string_view kToolGrantChanged = "tool_grant_changed";
inline constexpr std::string_view kToolContractChanged = "tool_contract_changed";
inline constexpr std::string_view kReviewRequired = "permission_review_required";
inline constexpr std::string_view kToolDenied = "tool_denied";
inline constexpr std::string_view kToolNotApproved = "tool_not_approved";
inline constexpr std::string_view kCancelledBeforeDispatch = "cancelled_before_dispatch";
inline constexpr std::string_view kCancelledBeforeWorker = "The invocation was cancelled before starting its worker.";
}  // namespace check_code

// What the checks ask of the call's journal.
class CallJournal {
 public:
  virtual ~CallJournal() = default;
  // Nothing: the call is new and now recorded; a result: the call came before, answered from it.
  virtual async::Task<Result<std::optional<agent_core::ToolResult>>> admit(agent_types::Invocation invocation) = 0;
  virtual async::Task<Result<void>> dispatch(agent_types::Invocation invocation) = 0;
  virtual async::Task<Result<void>> finish(agent_types::Invocation invocation, agent_core::ToolResult result) = 0;
  // The call's worker was given up on and has ended since, with `own`: what the call holds is
  // given back as that result allows; the recorded result stays as it is.
  virtual async::Task<Result<void>> settle_abandoned(agent_types::Invocation invocation,
                                                     agent_core::ToolResult own) = 0;
  virtual async::Task<Result<std::vector<agent_core::ports::StepRecord>>> read_steps(std::string invocation_id) = 0;
  // True for the remote party's yes; `reason` is the code of the review.
  virtual async::Task<Result<bool>> request_approval(agent_types::Invocation invocation, std::string reason,
                                                     async::CancellationToken cancellation) = 0;
};

struct CallChecks {
  std::shared_ptr<agent_core::ports::Tool> tool;
  std::shared_ptr<agent_core::ports::PolicyProvider> policy;
  std::shared_ptr<CallJournal> journal;
  agent_types::Grant grant;
  async::CancellationToken cancellation;
  agent_types::Invocation invocation;
  std::shared_ptr<const async::Clock> clock;
  // When the invocation itself expires: the call's working time ends then at the latest, so a tool
  // still at work is told to stop and, past its grace, given up as out of time. The expiry also
  // cancels `cancellation`; the worker is then stopped only through `execution_cancellation`
  // (`cancellation` when none), so a deadline reads as a deadline.
  std::optional<async::Instant> expires_at;
  std::optional<async::CancellationToken> execution_cancellation;
};

// A result the call reached without its tool running: `executed` false, its code, and the reason
// when there is one.
agent_core::ToolResult not_executed(agent_core::Outcome outcome, std::string_view code,
                                    std::optional<std::string> reason = {});

// The call's result, or the error the delegated run fails with.
async::Task<Result<agent_core::ToolResult>> check_before_dispatch(CallChecks checks);

}  // namespace kovra::runtime::device_tools
