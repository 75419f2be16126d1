// The runs' browser tools: the approval scope of a batch, the surface held while the call runs.

#include "kovra/runtime/run_host/browser_surface_tool.hpp"

#include "kovra/agent_core/dispatch.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/browser/browser_tool.hpp"
#include "kovra/runtime/run_host/browser_approval.hpp"
#include "kovra/runtime/run_host/call_review.hpp"
#include "kovra/runtime/run_host/journaled_call.hpp"
#include "kovra/runtime/run_host/remembered_scope.hpp"
#include "kovra/runtime/run_host/step_context.hpp"
#include "kovra/runtime/run_host/step_outcomes.hpp"
#include "kovra/runtime/run_host/task_policy.hpp"
#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/tools/files_tool.hpp"
#include "kovra/tools_browser/surface_driver.hpp"
#include "kovra/tools_common/surface_batch.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::ToolResult;
using agent_core::ports::Task;
using Services = std::shared_ptr<services::RuntimeServices>;
namespace ts = tools_common::surface;

// A batch with the page it starts from and what the grant makes of it; an observation has none.
struct Prepared {
  std::optional<ts::Batch> batch;
  std::optional<json::Value> page;
  // Allow also stands for arguments that do not parse, so a caller that needs to tell a broken
  // batch from an allowed one has to parse it itself, as run_call does.
  BrowserVerdict verdict = BrowserVerdict::allow;
};

// Works out the verdict from the stored page of the call's session. Both the preflight and the
// call itself use it, each time with the page stored at that moment, so the two can come to
// different verdicts for one call.
Prepared prepare(services::RuntimeServices& services, const protocol::Permissions& grant,
                 const agent_types::Invocation& call, bool observation) {
  Prepared out;
  if (observation) return out;
  auto batch = ts::parse_batch_for(call.arguments, true);
  if (!batch) return out;
  // Without a browser service, or without a stored page, the verdict is worked out with a null
  // page.
  if (services.browser) out.page = services::browser::stored_page(*services.browser, call.session_id);
  // The verdict reads the batch, so it has to come before the batch is moved into the result.
  out.verdict = browser_verdict(grant, *batch, out.page ? &*out.page : nullptr);
  out.batch = std::move(*batch);
  return out;
}

// The batch or observation, each step journaled, read as the call's outcome.
Task<Result<ToolResult>> act_in_browser(Services services, std::shared_ptr<const tools::ToolSpec> spec,
                                        agent_types::Invocation call, async::CancellationToken token,
                                        browser::BatchJournal journal, bool observation) {
  auto answered = co_await browser::carry_out(services, spec, std::move(call), token, std::move(journal));
  co_return failure_outcome(*spec, observation, "browser", std::move(answered));
}

// The order is validation, verdict, the person's answer, the claim of the surface, then the
// journaled call. Each early return before the claim leaves the surface untouched and journals no
// step.
Task<Result<ToolResult>> run_call(std::shared_ptr<const tools::ToolSpec> spec, std::shared_ptr<SurfaceClaim> surfaces,
                                  Services services, std::shared_ptr<const protocol::Permissions> grant,
                                  agent_types::Invocation call, agent_core::ports::ExecuteContext context) {
  auto token = context.cancellation;
  // Validation yields a value only when it objects, and that value is then the call's answer.
  if (auto invalid = spec->validate(call.arguments)) co_return std::move(*invalid);
  if (token.is_cancelled()) {
    co_return Error::coded("cancelled_before_dispatch", tools::kCancelledBeforeDispatch);
  }
  const bool observation = spec->family == tools::ToolFamily::BrowserObserve;
  if (!observation) {
    // Parsed here only for its error: prepare parses the same arguments again but swallows a
    // failure and answers allow.
    if (auto parsed = ts::parse_batch_for(call.arguments, true); !parsed) co_return std::move(parsed).error();
  }
  Prepared prepared = prepare(*services, *grant, call, observation);
  // Points into `prepared`, which lives in the coroutine's frame until the call ends, so the
  // pointer stays valid across the awaits below.
  const json::Value* page = prepared.page ? &*prepared.page : nullptr;
  // Stays null for an observation, which has no batch to describe.
  json::Value action(nullptr);
  browser::BatchJournal journal;
  CallReview review{browser_decision(prepared.verdict), json::Value(nullptr), false};
  if (prepared.batch) {
    json::Object described = browser_request(*prepared.batch, page);
    // Ties the request to the grant revision the call was made under; the step context and the
    // surface claim below get the same number.
    described["grant_revision"] = call.grant_revision;
    // Only a batch that needs asking looks up its scope. For an allowed batch journal.scope stays
    // unset and review.covered stays false.
    if (prepared.verdict == BrowserVerdict::ask) {
      auto scope = co_await batch_scope(services, call.session_id, call.run_id,
                                     tools_browser::surface::needs(page, *prepared.batch));
      if (!scope) co_return std::move(scope).error();
      // The needs are added before `described` is moved into `action`, so both the question and
      // the step context carry them.
      annotate_needs(described, *scope);
      journal.scope = std::make_shared<const ts::Approved>(scope->approved());
      // When the scope already covers the batch, review_call takes its covered path and puts no
      // new question.
      review.covered = scope->covered;
    }
    action = json::Value(std::move(described));
    // A copy, because `action` itself is moved into the step context after the review.
    review.action = action;
  }
  // The person answers before the surface is claimed: a question may wait a long time.
  auto reviewed = co_await review_call(services, call, std::move(review), context);
  if (!reviewed) co_return std::move(reviewed).error();
  // A filled optional is a refusal to hand back as the tool's result; an empty one means the call
  // may go on.
  if (*reviewed) co_return std::move(**reviewed);
  // The ids and the claimant are copied out of `call` while it is whole, since the act hook below
  // takes it by move.
  store::invocations::Ids ids{call.session_id, call.run_id, call.id};
  // One step context is shared by the journal, the admit hook and the settle hook, so what is
  // admitted, journaled and recorded concerns the same steps.
  auto steps = std::make_shared<StepContext>(services, ids, std::move(action), call.grant_revision, token, false,
                                             observation);
  tools::SurfaceOwner claimant{call.session_id, call.run_id, call.grant_revision};
  // The guard needs a name: it then lives to the end of this coroutine, past the journaled call.
  // Dropping the returned value would free the surface before the first step.
  auto hold = co_await surfaces->claim(std::move(claimant));
  journal.steps = steps;
  CallHooks hooks;
  hooks.admit = [steps] { return steps->admit(); };
  hooks.refused = step_refusal;
  // The closure is not mutable, so its captures are const and act_in_browser receives copies. That
  // coroutine keeps them in its own frame and does not depend on the closure staying alive.
  hooks.act = [services, spec, call = std::move(call), token, journal = std::move(journal), observation] {
    return act_in_browser(services, spec, call, token, journal, observation);
  };
  hooks.settle = [steps](ToolResult result) { return steps->record_outcome(std::move(result)); };
  co_return co_await journaled_call(std::move(services), std::move(ids), std::move(hooks), context.gate);
}

// A batch the grant denies is refused before it is journaled; the others are judged when they run.
Task<Result<std::optional<ToolResult>>> refuse_denied(Services services,
                                                       std::shared_ptr<const protocol::Permissions> grant,
                                                       bool observation, agent_types::Invocation call) {
  using Out = std::optional<ToolResult>;
  // Only a deny is refused here. An ask passes with an empty optional, as do an observation and a
  // batch that does not parse, whose error run_call reports.
  const Prepared prepared = prepare(*services, *grant, call, observation);
  if (prepared.verdict != BrowserVerdict::deny) co_return Out();
  co_return Out(agent_core::engine::rejected_result(agent_core::engine::kToolDenied, text::kTaskPermissionDenied));
}

}  // namespace

// The spec and the grant become shared constants, so each call can hold them without copying them.
BrowserSurfaceTool::BrowserSurfaceTool(tools::ToolSpec spec, std::shared_ptr<SurfaceClaim> surfaces, Services services,
                                       protocol::Permissions grant)
    : spec_(std::make_shared<const tools::ToolSpec>(std::move(spec))),
      surfaces_(std::move(surfaces)),
      services_(std::move(services)),
      grant_(std::make_shared<const protocol::Permissions>(std::move(grant))) {}

// The call runs in a free coroutine that takes the shared pointers by value, so it does not reach
// back into this object while it is suspended.
Task<Result<ToolResult>> BrowserSurfaceTool::execute(agent_types::Invocation invocation,
                                                     agent_core::ports::ExecuteContext context) {
  return run_call(spec_, surfaces_, services_, grant_, std::move(invocation), std::move(context));
}

Task<Result<std::optional<ToolResult>>> BrowserSurfaceTool::preflight(agent_types::Invocation invocation) {
  return refuse_denied(services_, grant_, spec_->family == tools::ToolFamily::BrowserObserve, std::move(invocation));
}

// A call's guard ends with that call; the claim recorded for the run is given back here.
Task<Result<void>> BrowserSurfaceTool::end_run(std::string run_id) {
  return release_surfaces(surfaces_, std::move(run_id));
}

}  // namespace kovra::runtime::run_host
