// The runs' browser tools: the approval scope of a batch, the surface held while the call runs.

#include "kovra/runtime/run_host/browser_surface_tool.hpp"

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/browser/browser_tool.hpp"
#include "kovra/runtime/run_host/browser_approval.hpp"
#include "kovra/runtime/run_host/remembered_scope.hpp"
#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/tools/files_tool.hpp"
#include "kovra/tools/package_tool.hpp"
#include "kovra/tools_browser/surface_driver.hpp"
#include "kovra/tools_common/surface_parse.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::ToolResult;
using agent_core::ports::Task;
using Services = std::shared_ptr<services::RuntimeServices>;
namespace ts = tools_common::surface;

// Runs one browser tool call of a run from the first checks to the finished result. execute hands
// the call to execute_call, which wraps run_call. run_call checks the package set, the arguments
// and cancellation, works out an approval scope for browser actions, claims the surface and only
// then carries the call out. The spec, the set, the services and the grant are shared pointers
// passed by value, so a call that is suspended keeps them alive by itself.
Error refusal(std::string_view code, std::string_view message) {
  return agent_core::failure::plain(std::string(code), std::string(message));
}

// The scope a batch runs under: none when the grant lets every step through (or refuses the
// batch, which the policy did already); else what remembered approvals cover, or the batch the
// person approved.
Task<Result<std::optional<ts::Approved>>> batch_scope(Services services, protocol::Permissions grant,
                                                      agent_types::Invocation call) {
  using Out = std::optional<ts::Approved>;
  auto batch = ts::parse_batch_for(call.arguments, true);
  // A batch that cannot be parsed, or a host without a browser service, yields an empty scope
  // rather than an error.
  if (!batch || !services->browser) co_return Out();
  auto page = services::browser::stored_page(*services->browser, call.session_id);
  const json::Value* shown = page ? &*page : nullptr;
  // The verdict is taken against the page stored for this conversation, and shown stays null when
  // none is stored. Only an ask verdict goes on to the store.
  if (browser_verdict(grant, *batch, shown) != BrowserVerdict::ask) co_return Out();
  // Worked out before the job is built, because shown points into the local page; the closure
  // carries the finished needs and no pointer to it.
  auto needs = tools_browser::surface::needs(shown, *batch);
  auto work = [services, conversation = call.session_id, run = call.run_id, needs = std::move(needs)](
                  store::Store::Locked& store, store::EventFeed& feed) mutable {
    // needs is moved out of the closure here, which is why the lambda is mutable and good for one
    // run only.
    return remembered_scope(store, feed, services->task_approvals, conversation, run, std::move(needs));
  };
  auto scope = co_await store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(work));
  if (!scope) co_return std::move(scope).error();
  co_return Out(scope->approved());
}

// The order matters: the cheap refusals come first, so a closed set, invalid arguments or an
// already cancelled call end before a store job is queued or the surface is claimed.
Task<Result<ToolResult>> run_call(std::shared_ptr<const tools::ToolSpec> spec, std::shared_ptr<tools::PackageSet> set,
                                  Services services, std::shared_ptr<const protocol::Permissions> grant,
                                  agent_types::Invocation call, async::CancellationToken token) {
  if (set->closed()) co_return refusal("package_closed", tools::text::kToolPackageClosed);
  if (auto invalid = spec->validate(call.arguments)) co_return std::move(*invalid);
  // This check covers cancellation up to this point; the token then travels into carry_out for the
  // rest of the call.
  if (token.is_cancelled()) co_return refusal("cancelled_before_dispatch", tools::kCancelledBeforeDispatch);
  std::optional<ts::Approved> scope;
  // An observation skips this step and reaches carry_out with no scope.
  if (spec->family == tools::ToolFamily::BrowserAction) {
    // services and call are passed as copies since both are needed again below.
    auto worked_out = co_await batch_scope(services, *grant, call);
    if (!worked_out) co_return std::move(worked_out).error();
    scope = std::move(*worked_out);
  }
  // The owner copies its ids out of call here, before call is moved into carry_out.
  tools::SurfaceOwner claimant{call.session_id, call.run_id, call.grant_revision};
  // hold is not read again, but it must stay a named local: it lives until the coroutine ends, so
  // the claim spans the whole of carry_out.
  auto hold = co_await set->claim_surface(std::move(claimant));
  auto out = co_await browser::carry_out(services, spec, std::move(call), std::move(token), std::move(scope));
  co_return out;
}

// Gives observations a uniform failure: whatever error run_call returns, even a closed package or
// a cancellation, is replaced by the browser observation failure. Actions keep their own error.
Task<Result<ToolResult>> execute_call(std::shared_ptr<const tools::ToolSpec> spec, std::shared_ptr<tools::PackageSet> set,
                                      Services services, std::shared_ptr<const protocol::Permissions> grant,
                                      agent_types::Invocation call, async::CancellationToken token) {
  const bool observation = spec->family == tools::ToolFamily::BrowserObserve;
  auto out = co_await run_call(spec, std::move(set), std::move(services), std::move(grant), std::move(call),
                               std::move(token));
  // An observation that failed still tells the model to look at the browser again.
  if (!out && observation) co_return agent_core::invocation::observation_failure("browser");
  co_return out;
}

// Copies the spec out of the set, so the tool's spec does not depend on the set's storage. The
// first match wins, and an unknown name gives an empty spec instead of null, so callers can
// dereference the result.
std::shared_ptr<const tools::ToolSpec> spec_named(const tools::PackageSet& set, const std::string& name) {
  for (const auto& spec : set.specs()) {
    if (spec.name == name) return std::make_shared<const tools::ToolSpec>(spec);
  }
  return std::make_shared<const tools::ToolSpec>();
}

}  // namespace

// Members are initialised in the order the class declares them, whatever this list says. spec_
// needs tool_ to be set already and the set parameter not yet moved into set_.
BrowserSurfaceTool::BrowserSurfaceTool(std::shared_ptr<agent_core::ports::Tool> tool,
                                       std::shared_ptr<tools::PackageSet> set, Services services,
                                       protocol::Permissions grant)
    : tool_(std::move(tool)),
      spec_(spec_named(*set, tool_->definition().id)),
      set_(std::move(set)),
      services_(std::move(services)),
      grant_(std::make_shared<const protocol::Permissions>(std::move(grant))) {}

Task<Result<ToolResult>> BrowserSurfaceTool::execute(agent_types::Invocation invocation,
                                                     agent_core::ports::ExecuteContext context) {
  return execute_call(spec_, set_, services_, grant_, std::move(invocation), std::move(context.cancellation));
}

}  // namespace kovra::runtime::run_host
