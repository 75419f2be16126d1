#include "kovra/agent_core/invocation_dispatch.hpp"

#include <utility>

#include <boost/json.hpp>

#include "kovra/agent_core/invocation.hpp"

namespace kovra::agent_core::invocation {

namespace {

using agent_types::Invocation;
using ports::PolicyDecision;

// Folds the recorded step evidence into the result and derives its execution record.
async::Task<Result<ToolResult>> route(DispatchHooks& hooks, const Invocation& invocation, ToolResult result) {
  auto steps = co_await hooks.steps(invocation.id);
  if (!steps) co_return std::move(steps).error();
  auto merged = with_step_receipts(std::move(result), *steps, invocation.arguments);
  if (!merged) co_return std::move(merged).error();
  normalize(*merged, invocation.tool.id);
  co_return std::move(*merged);
}

async::Task<Result<ToolResult>> finish(DispatchHooks& hooks, const Invocation& invocation, ToolResult result) {
  auto routed = co_await route(hooks, invocation, std::move(result));
  if (!routed) co_return routed;
  auto recorded = co_await hooks.record(invocation, *routed);
  if (!recorded) co_return std::move(recorded).error();
  co_return routed;
}

async::Task<Result<bool>> review_owned(std::shared_ptr<ReviewGate> gate, Invocation invocation,
                                       async::CancellationToken cancellation) {
  co_return co_await gate->review(std::move(invocation), std::string(kPermissionReviewRequired),
                                  std::move(cancellation));
}

}  // namespace

ToolResult dispatch_result(Outcome outcome, bool executed, std::string_view code) {
  json::Object data;
  data.emplace("executed", executed);
  data.emplace("code", code);
  ToolResult result;
  result.outcome = outcome;
  result.data = std::move(data);
  return result;
}

async::Task<Result<ToolResult>> check_before_dispatch(DispatchCollaborators c, agent_types::Grant grant,
                                                      async::CancellationToken cancellation, Invocation invocation) {
  DispatchHooks& hooks = *c.hooks;

  // 1-3: the grant and the contract must be the ones the call was planned under.
  if (grant.revision != invocation.grant_revision) {
    co_return Error::coded(kToolGrantChanged);
  }
  if (c.tool->definition().to_value() != invocation.tool.to_value()) {
    co_return Error::coded(kToolContractChanged);
  }
  if (auto valid = invocation.tool.validate(); !valid) co_return std::move(valid).error();

  // 4: arguments.
  if (auto arguments = validate_arguments(invocation.tool, invocation.arguments); !arguments) {
    auto early = co_await hooks.begin(invocation);
    if (!early) co_return std::move(early).error();
    if (*early) co_return co_await route(hooks, invocation, std::move(**early));
    co_return co_await finish(hooks, invocation, argument_rejection(arguments.error()));
  }

  // 5-6: policy, then a result the caller may already hold.
  auto decided = co_await c.policy->authorize_invocation(grant, invocation);
  if (!decided) co_return std::move(decided).error();
  const PolicyDecision decision = *decided;
  {
    auto early = co_await hooks.begin(invocation);
    if (!early) co_return std::move(early).error();
    if (*early) co_return co_await route(hooks, invocation, std::move(**early));
  }

  // 7: the tool's own preflight, only for calls that may go on.
  if (decision.kind != PolicyDecision::Kind::denied && !cancellation.is_cancelled()) {
    auto objection = co_await c.tool->preflight(invocation);
    if (!objection) co_return std::move(objection).error();
    if (*objection) co_return co_await finish(hooks, invocation, std::move(**objection));
  }

  // 8: the person's review, with the outer call's clock paused meanwhile.
  bool allowed = decision.kind == PolicyDecision::Kind::allowed;
  if (decision.kind == PolicyDecision::Kind::approval_required) {
    auto answer = co_await paused(cancellation, c.outer_clock, review_owned(c.review, invocation, cancellation));
    if (answer) {
      if (!*answer) co_return std::move(*answer).error();
      allowed = **answer;
    }
  }

  // 9: the decision.
  if (cancellation.is_cancelled()) {
    co_return co_await finish(hooks, invocation,
                              dispatch_result(Outcome::cancelled, false, "cancelled_before_dispatch"));
  }
  if (decision.kind == PolicyDecision::Kind::denied) {
    ToolResult denied = dispatch_result(Outcome::rejected, false, "tool_denied");
    denied.data.get_object().emplace("reason", decision.reason);
    co_return co_await finish(hooks, invocation, std::move(denied));
  }
  if (!allowed) {
    co_return co_await finish(hooks, invocation, dispatch_result(Outcome::rejected, false, "tool_not_approved"));
  }

  // 10-11: the last refusal point and the last look at cancellation.
  if (auto ready = co_await hooks.before_execution(invocation); !ready) {
    auto rejection = RejectedBeforeDispatch::from(ready.error());
    if (!rejection) co_return std::move(ready).error();
    co_return co_await finish(hooks, invocation, rejection->result());
  }
  if (cancellation.is_cancelled()) {
    RejectedBeforeDispatch cancelled{"cancelled_before_dispatch",
                                     "The invocation was cancelled before starting its worker.", nullptr};
    co_return co_await finish(hooks, invocation, cancelled.result());
  }

  // 12-14: the worker under the call clock.
  const agent_types::Effect effect = invocation.tool.effect;
  auto outcome = co_await execute_under_deadline(c.tool, invocation, cancellation, c.time);
  if (outcome) co_return co_await finish(hooks, invocation, std::move(*outcome));
  auto stand_in = from_execution_error(outcome.error(), effect);
  if (!stand_in) co_return stand_in;
  co_return co_await finish(hooks, invocation, std::move(*stand_in));
}

}  // namespace kovra::agent_core::invocation
