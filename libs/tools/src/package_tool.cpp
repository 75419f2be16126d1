// One package tool: the checks before dispatch, routing by family, and results for the failures
// the model can act on.

#include "kovra/tools/package_tool.hpp"

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools/files_tool.hpp"
#include "kovra/tools/result_shape.hpp"

namespace kovra::tools {

using agent_core::ToolResult;
using agent_core::ports::Task;
namespace invocation = agent_core::invocation;

namespace {

// Runs a package tool's calls by checking them, routing them by tool family and turning some
// failures into results. A closed set, invalid arguments or a cancelled token stop a call before
// it is dispatched. Browser and desktop calls then claim the set's surface and hold it while the
// back end works; the other families go straight to routing. Failed file reads and observations
// come back as results, and other errors are passed on. The tools of one set share it through
// packages_, which is how their surface calls take turns.
bool is_surface(ToolFamily family) {
  return family == ToolFamily::BrowserObserve || family == ToolFamily::BrowserAction ||
         family == ToolFamily::DesktopObserve || family == ToolFamily::DesktopAction;
}

// The desktop back end; its answer is shaped like every other family's.
Task<Result<ToolResult>> desktop_call(std::shared_ptr<const ToolSpec> spec, std::shared_ptr<PackageSet> set,
                                      agent_types::Invocation call, async::CancellationToken token) {
  auto computer = set->computer();
  // Actions need a journal and observations do not. This comes before the computer check, so an
  // action that lacks both reports step_journal_required.
  if (spec->family == ToolFamily::DesktopAction && !set->step_journal()) {
    co_return Error::coded("step_journal_required", text::kStepJournalRequired);
  }
  if (!computer) co_return Error::coded("executor_unavailable", text::kExecutorUnavailable);
  json::Value data;
  if (spec->family == ToolFamily::DesktopObserve) {
    // The token is not passed to observe, so a cancellation after the start checks does not reach
    // an observation through this call. An action does receive it.
    KOVRA_CO_TRY(data, co_await computer->observe(call.run_id, call.arguments));
  } else {
    auto journal = set->step_journal();
    KOVRA_CO_TRY(data, co_await computer->act(call.run_id, call.arguments, token, journal, call.id));
  }
  co_return shape_result(*spec, std::move(data));
}

// The shell process table's answer to one process tool, with the set's table and grant.
Task<Result<ToolResult>> process_call(std::shared_ptr<const ToolSpec> spec, std::shared_ptr<PackageSet> set,
                                      agent_types::Invocation call) {
  // Put together for this one call; the braces must follow the field order of ProcessPackage. The
  // workspace is the granted folder and may be null, in which case run_process_call refuses exec.
  auto package = std::make_shared<const ProcessPackage>(
      ProcessPackage{set->processes(), set->shell(), set->files()->workspace, set->after_command()});
  co_return co_await run_process_call(std::move(spec), std::move(package), std::move(call));
}

// Routing of a call that passed the start checks.
Task<Result<ToolResult>> route(std::shared_ptr<const ToolSpec> spec, std::shared_ptr<PackageSet> set,
                               agent_types::Invocation call, async::CancellationToken token) {
  switch (spec->family) {
    case ToolFamily::BrowserObserve:
    case ToolFamily::BrowserAction: {
      auto calls = set->browser_calls();
      // The back end is an optional part of the set, so it is tested before the call is moved into
      // it.
      if (!calls) co_return Error::coded("browser_disconnected", text::kBrowserDisconnected);
      auto out = co_await calls->call(spec, std::move(call), token);
      co_return out;
    }
    case ToolFamily::DesktopObserve:
    case ToolFamily::DesktopAction: {
      auto out = co_await desktop_call(spec, set, std::move(call), token);
      co_return out;
    }
    case ToolFamily::Process: {
      auto out = co_await process_call(spec, set, std::move(call));
      co_return out;
    }
    // Files leaves the switch and is handled below it. The other cases return, so a new one that
    // merely breaks would run as a files call.
    case ToolFamily::Files: break;
    case ToolFamily::Mcp: {
      auto calls = set->mcp_calls();
      if (!calls) co_return Error::coded("executor_unavailable", text::kExecutorUnavailable);
      auto out = co_await calls->call(spec, std::move(call), token);
      co_return out;
    }
    // Naming these families instead of writing a default lets a compiler warn when a family is
    // added without a route.
    case ToolFamily::Interaction:
    case ToolFamily::Conversation:
    case ToolFamily::Skills:
    case ToolFamily::Publish:
    case ToolFamily::Studio: co_return Error::coded("executor_unavailable", text::kExecutorUnavailable);
  }
  auto files = set->files();
  auto out = co_await run_files_call(spec, files, std::move(call), token);
  co_return out;
}

Task<Result<ToolResult>> run(std::shared_ptr<const ToolSpec> spec, std::shared_ptr<PackageSet> set,
                             agent_types::Invocation call, async::CancellationToken token) {
  // The order decides which error is seen: a closed set answers package_closed even when the
  // arguments are invalid and the token is cancelled.
  if (set->closed()) co_return Error::coded("package_closed", text::kToolPackageClosed);
  if (auto invalid = spec->validate(call.arguments)) co_return std::move(*invalid);
  if (token.is_cancelled()) co_return Error::coded("cancelled_before_dispatch", kCancelledBeforeDispatch);
  if (!is_surface(spec->family)) {
    auto out = co_await route(spec, set, std::move(call), token);
    co_return out;
  }
  // The owner's ids are copied out here because route takes the call by move further down.
  SurfaceOwner claimant{call.session_id, call.run_id, call.grant_revision};
  // The hold is not read again but must stay a named local, as it keeps the surface lock until
  // this coroutine ends. As a discarded temporary it would give the lock back before route ran,
  // and another run could take the surface.
  auto hold = co_await set->claim_surface(std::move(claimant));
  auto out = co_await route(spec, set, std::move(call), token);
  co_return out;
}

}  // namespace

PackageTool::PackageTool(ToolSpec spec, std::shared_ptr<PackageSet> packages)
    : spec_(std::make_shared<const ToolSpec>(std::move(spec))), packages_(std::move(packages)) {}

agent_types::ToolDefinition PackageTool::definition() const {
  auto out = spec_->definition();
  const bool browser = spec_->family == ToolFamily::BrowserObserve || spec_->family == ToolFamily::BrowserAction;
  // An isolated browser replaces the resources in this copy of the definition; the stored spec
  // keeps its own.
  if (browser && packages_->isolated_browser()) out.resources = {"browser_isolated"};
  return out;
}

bool PackageTool::owns_processes() const {
  return spec_->family == ToolFamily::Process || spec_->family == ToolFamily::Mcp;
}

Task<Result<ToolResult>> PackageTool::execute(agent_types::Invocation call, agent_core::ports::ExecuteContext context) {
  // Copies in the coroutine frame keep the spec and the set alive across the wait, whatever
  // happens to this tool.
  auto spec = spec_;
  auto set = packages_;
  auto token = context.cancellation;
  auto out = co_await run(spec, set, std::move(call), token);
  if (out) co_return out;
  // Failures the model can act on come back as results; the rest are the engine's to handle.
  if (spec->family == ToolFamily::Files && spec->effect == agent_types::Effect::read) {
    co_return invocation::file_read_failure(out.error());
  }
  // The result is built from the surface word alone, so the text and code of the original error
  // are not passed along. Failed browser and desktop actions are not caught here and remain
  // errors.
  if (spec->family == ToolFamily::BrowserObserve) co_return invocation::observation_failure("browser");
  if (spec->family == ToolFamily::DesktopObserve) co_return invocation::observation_failure("desktop");
  co_return out;
}

Task<Result<std::optional<ToolResult>>> PackageTool::preflight(agent_types::Invocation call) {
  auto spec = spec_;
  auto set = packages_;
  // An empty optional means no refusal. Other families are not examined at this stage, so their
  // problems show up in execute.
  if (spec->family != ToolFamily::Files) co_return std::optional<ToolResult>();
  auto files = set->files();
  auto refused = co_await files_preflight(spec, files, std::move(call));
  co_return refused;
}

Task<Result<void>> PackageTool::end_run(std::string run_id) {
  auto set = packages_;
  // Process and MCP tools pass the end of a run to the set, and for other tools this is a success
  // without work. Several tools may report the same run; once its ownership is cleared, a repeat
  // skips the surface release.
  if (!owns_processes()) co_return Result<void>();
  std::optional<std::string> run = std::move(run_id);
  auto released = co_await set->end_run_body(std::move(run));
  co_return released;
}

// No back end is asked what happened, so the answer is uncertain for reads and changes alike.
Task<Result<ToolResult>> PackageTool::reconcile(agent_types::Invocation call) { co_return outcome_unknown(call.id); }

}  // namespace kovra::tools
