// The checks and the execution of one delegated call, in the engine's order.

#include "kovra/runtime/device_tools/invocation_checks.hpp"

#include <algorithm>
#include <utility>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_core/invocation_worker.hpp"

namespace kovra::runtime::device_tools {

using agent_core::ToolResult;

ToolResult not_executed(agent_core::Outcome outcome, std::string_view code, std::optional<std::string> reason) {
  json::Object data;
  data.emplace("executed", false);
  data.emplace("code", code);
  if (reason) data.emplace("reason", *reason);
  ToolResult result;
  result.outcome = outcome;
  result.data = std::move(data);
  return result;
}

namespace {

using agent_core::ports::PolicyDecision;
namespace invocation = agent_core::invocation;

// The result with the call's step receipts, normalized for its tool.
async::Task<Result<ToolResult>> complete(CallJournal& journal, const agent_types::Invocation& call, ToolResult result) {
  auto reading = journal.read_steps(call.id);
  auto steps = co_await std::move(reading);
  if (!steps) co_return std::move(steps).error();
  std::vector<json::Value> evidence;
  evidence.reserve(steps->size());
  for (const auto& step : *steps) evidence.push_back(step.to_value());
  auto completed = invocation::with_step_receipts(std::move(result), evidence, call.arguments);
  if (!completed) co_return completed;
  invocation::normalize(*completed, call.tool.id);
  co_return completed;
}

// Completed, then stored as the call's one result.
async::Task<Result<ToolResult>> record(CallJournal& journal, const agent_types::Invocation& call, ToolResult result) {
  auto completing = complete(journal, call, std::move(result));
  auto completed = co_await std::move(completing);
  if (!completed) co_return completed;
  auto finishing = journal.finish(call, *completed);
  if (auto finished = co_await std::move(finishing); !finished) co_return std::move(finished).error();
  co_return completed;
}

// Admits the call; a result the journal holds already is the answer, completed and not recorded
// again. Nothing when the call is new.
async::Task<Result<std::optional<ToolResult>>> admit(CallJournal& journal, const agent_types::Invocation& call) {
  auto admitting = journal.admit(call);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted).error();
  if (!*admitted) co_return std::optional<ToolResult>();
  auto completing = complete(journal, call, std::move(**admitted));
  auto completed = co_await std::move(completing);
  if (!completed) co_return std::move(completed).error();
  co_return std::optional<ToolResult>(std::move(*completed));
}

// The review's answer, waited for without the call's time running. None when the token ended it.
async::Task<Result<std::optional<bool>>> review(CallChecks& checks) {
  auto asking = checks.journal->request_approval(checks.invocation, std::string(check_code::kReviewRequired),
                                                 checks.cancellation);
  std::shared_ptr<async::CallClock> no_clock;  // the call's clock starts with its execution
  auto waiting = invocation::paused<bool>(checks.cancellation, no_clock, std::move(asking));
  auto answered = co_await std::move(waiting);
  if (!answered) co_return std::optional<bool>();
  if (!*answered) co_return std::move(*answered).error();
  co_return std::optional<bool>(**answered);
}

// Nothing waits for the answer: a failure leaves what the call holds to the next start.
async::Task<void> settle_abandoned(std::shared_ptr<CallJournal> journal, agent_types::Invocation call, ToolResult own) {
  (void)co_await journal->settle_abandoned(std::move(call), std::move(own));
}

async::Task<Result<ToolResult>> execute(CallChecks& checks) {
  const auto& call = checks.invocation;
  Result<ToolResult> outcome = ToolResult();
  if (checks.cancellation.is_cancelled()) {
    const invocation::RejectedBeforeDispatch cancelled{std::string(check_code::kCancelledBeforeDispatch),
                                                       std::string(check_code::kCancelledBeforeWorker), nullptr};
    outcome = cancelled.error();
  } else {
    async::Duration budget = invocation::budget_of(call.tool);
    if (checks.expires_at)
      budget = std::min(budget, std::max(async::Duration(0), *checks.expires_at - checks.clock->now()));
    invocation::AfterAbandoned after_abandoned = [journal = checks.journal, call](ToolResult own) {
      return settle_abandoned(journal, call, std::move(own));
    };
    auto executing =
        invocation::execute_within(checks.tool, call, checks.execution_cancellation.value_or(checks.cancellation),
                                   checks.clock, budget, std::move(after_abandoned));
    outcome = co_await std::move(executing);
  }
  if (!outcome) outcome = invocation::from_execution_error(outcome.error(), call.tool.effect);
  if (!outcome) co_return outcome;
  auto recording = record(*checks.journal, call, std::move(*outcome));
  co_return co_await std::move(recording);
}

// The checks up to the dispatch: a result that ends the call without its tool (to be recorded),
// or nothing when the call was dispatched and its tool is to run.
struct Early {
  std::optional<ToolResult> record;  // to complete and store
  std::optional<ToolResult> answer;  // already recorded: the answer as it is
};

async::Task<Result<Early>> before_execution(CallChecks& checks) {
  auto& journal = *checks.journal;
  const auto& call = checks.invocation;
  if (call.grant_revision != checks.grant.revision) co_return Error::coded(check_code::kToolGrantChanged);
  if (checks.tool->definition().to_value() != call.tool.to_value()) {
    co_return Error::coded(check_code::kToolContractChanged);
  }
  if (auto valid = call.tool.validate(); !valid) co_return std::move(valid).error();

  if (auto arguments = invocation::validate_arguments(call.tool, call.arguments); !arguments) {
    auto admitting = admit(journal, call);
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return std::move(admitted).error();
    if (*admitted) co_return Early{std::nullopt, std::move(*admitted)};
    co_return Early{invocation::argument_rejection(arguments.error()), std::nullopt};
  }

  auto deciding = checks.policy->authorize_invocation(checks.grant, call);
  auto decided = co_await std::move(deciding);
  if (!decided) co_return std::move(decided).error();
  const PolicyDecision decision = std::move(*decided);

  {
    auto admitting = admit(journal, call);
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return std::move(admitted).error();
    if (*admitted) co_return Early{std::nullopt, std::move(*admitted)};
  }

  if (decision.kind != PolicyDecision::Kind::denied && !checks.cancellation.is_cancelled()) {
    auto checking = checks.tool->preflight(call);
    auto objection = co_await std::move(checking);
    if (!objection) co_return std::move(objection).error();
    if (*objection) co_return Early{std::move(*objection), std::nullopt};
  }

  bool approved = true;
  if (decision.kind == PolicyDecision::Kind::approval_required) {
    auto asking = review(checks);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::move(answer).error();
    approved = answer->value_or(false);
  }
  if (checks.cancellation.is_cancelled()) {
    co_return Early{not_executed(agent_core::Outcome::cancelled, check_code::kCancelledBeforeDispatch), std::nullopt};
  }
  if (decision.kind == PolicyDecision::Kind::denied) {
    co_return Early{not_executed(agent_core::Outcome::rejected, check_code::kToolDenied, decision.reason),
                    std::nullopt};
  }
  if (!approved)
    co_return Early{not_executed(agent_core::Outcome::rejected, check_code::kToolNotApproved), std::nullopt};

  auto dispatching = journal.dispatch(call);
  auto dispatched = co_await std::move(dispatching);
  if (!dispatched) {
    auto refused = invocation::RejectedBeforeDispatch::from(dispatched.error());
    if (!refused) co_return std::move(dispatched).error();
    co_return Early{refused->result(), std::nullopt};
  }
  co_return Early{};
}

}  // namespace

async::Task<Result<ToolResult>> check_before_dispatch(CallChecks checks) {
  auto checking = before_execution(checks);
  auto early = co_await std::move(checking);
  if (!early) co_return std::move(early).error();
  if (early->answer) co_return std::move(*early->answer);
  if (early->record) {
    auto recording = record(*checks.journal, checks.invocation, std::move(*early->record));
    co_return co_await std::move(recording);
  }
  auto executing = execute(checks);
  co_return co_await std::move(executing);
}

}  // namespace kovra::runtime::device_tools
