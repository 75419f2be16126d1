// A tool's own judgement of one call, before the call is admitted.

#include "kovra/runtime/run_host/call_review.hpp"

#include "kovra/agent_core/dispatch.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/run_host/local_dispatch.hpp"
#include "kovra/runtime/run_host/runtime_tool.hpp"
#include "kovra/runtime/services/approval_gate.hpp"
#include "kovra/runtime/store/dispatch_authority.hpp"

namespace kovra::runtime::run_host {

using agent_core::ToolResult;
using agent_core::ports::PolicyDecision;
using agent_core::ports::Task;

// Turns two kinds of error into a result the agent can read: a rejection before dispatch and a
// changed grant. Any other error gives none, and review_call then passes it on as an error.
std::optional<ToolResult> review_refusal(const Error& error) {
  if (!agent_core::invocation::RejectedBeforeDispatch::from(error) &&
      !store::dispatch_authority::is_grant_changed(error)) {
    return std::nullopt;
  }
  auto value = convert_execution_error("", error);
  // A conversion that fails or yields nothing also gives none, so the original error is reported
  // rather than the conversion's.
  if (!value || !*value) return std::nullopt;
  auto result = tool_result_from_value(with_outcome(std::move(**value)));
  if (!result) return std::nullopt;
  return std::move(*result);
}

// There are three ways out: an empty optional lets the call go on, a filled one is the refusal to
// answer with, and an error fails the call. An allowed or denied decision is settled without
// waiting; only approval_required reaches the awaits.
Task<Result<std::optional<ToolResult>>> review_call(std::shared_ptr<services::RuntimeServices> services,
                                                     agent_types::Invocation call, CallReview review,
                                                     agent_core::ports::ExecuteContext context) {
  using Out = std::optional<ToolResult>;
  switch (review.decision.kind) {
    case PolicyDecision::Kind::allowed: co_return Out();
    case PolicyDecision::Kind::denied:
      co_return Out(agent_core::engine::rejected_result(agent_core::engine::kToolDenied, review.decision.reason));
    case PolicyDecision::Kind::approval_required: break;
  }
  Result<void> answered = ok();
  // A covered call still goes through the approval service, which can fail it, but no action is
  // handed over for a question.
  if (review.covered) {
    answered = co_await services::approval_covered(services, call.run_id);
  } else {
    // The action can be moved out because nothing after this reads it. The gate also gets the
    // call's cancellation token and clock.
    answered = co_await services::approval_gate(services, call.session_id, call.run_id, std::move(review.action),
                                               context.cancellation, context.clock);
  }
  if (answered) co_return Out();
  if (auto refused = review_refusal(answered.error())) co_return Out(std::move(*refused));
  co_return std::move(answered).error();
}

}  // namespace kovra::runtime::run_host
