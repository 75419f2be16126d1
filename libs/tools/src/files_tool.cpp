// The engine's Tool port over the files tool.

#include "kovra/tools/files_tool.hpp"

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools/result_shape.hpp"
#include "kovra/tools_files/execute.hpp"
#include "kovra/tools_files/preview.hpp"

namespace kovra::tools {

using agent_core::Outcome;
using agent_core::ToolResult;
using agent_core::ports::Task;
namespace invocation = agent_core::invocation;

namespace {

// Runs, previews and preflights file calls against a workspace picked for that call. The choice
// yields a workspace and the arguments that go with it, and tools_files then does the file work,
// inside run_blocking for execution and preflight but directly on the caller for preview_call.
// Changing calls are previewed before they run, and a refusal at that point comes back as a
// ToolResult rather than an error. FilesTool wraps these functions and turns failed reads into
// results as well.
struct CallWorkspace {
  std::shared_ptr<const tools_files::Workspace> workspace;
  json::Value arguments;
};

// Attachments first (unless the task has full access), then the granted folder.
Result<CallWorkspace> choose(const FilesPackage& package, std::string_view tool, const json::Value& arguments) {
  if (!package.full_access) {
    KOVRA_TRY(auto attached,
              tools_files::attachment_workspace(package.attachments, tool, arguments, package.withheld));
    // An empty optional sends the call on to the granted folder. An error from
    // attachment_workspace has already left through KOVRA_TRY and gets no such fallback.
    if (attached) {
      // The workspace and these arguments were produced together and must stay a pair; later steps
      // use them in place of the call's own arguments.
      return CallWorkspace{std::make_shared<const tools_files::Workspace>(std::move(attached->workspace)),
                           std::move(attached->arguments)};
    }
  }
  if (!package.workspace) return Error::coded("workspace_required", kWorkspaceRequired);
  return CallWorkspace{package.workspace, arguments};
}

}  // namespace

Task<Result<ToolResult>> run_files_call(std::shared_ptr<const ToolSpec> spec,
                                        std::shared_ptr<const FilesPackage> package, agent_types::Invocation call,
                                        async::CancellationToken token) {
  // The test is true on failure: validate hands back something to return when the arguments are
  // wrong, and nothing when they pass.
  if (auto invalid = spec->validate(call.arguments)) co_return std::move(*invalid);
  if (token.is_cancelled()) {
    co_return Error::coded("cancelled_before_dispatch", kCancelledBeforeDispatch);
  }
  KOVRA_CO_TRY(CallWorkspace chosen, choose(*package, spec->name, call.arguments));
  const std::string tool = spec->name;
  // Anything other than a read counts as a change, so an effect added later would be previewed
  // too.
  const bool changes = spec->effect != agent_types::Effect::read;
  // The lambda owns copies of what it uses, since run_blocking takes it out of this coroutine. The
  // copied shared pointer keeps the workspace alive while the work runs.
  auto work = [chosen, tool, changes]() -> Result<std::variant<json::Value, ToolResult>> {
    if (changes) {
      // The preview's data is dropped here, as it serves purely as a check. When it fails, execute
      // is not called and the refusal travels in the variant as a ToolResult.
      auto previewed = tools_files::preview(*chosen.workspace, tool, chosen.arguments);
      if (!previewed) return std::variant<json::Value, ToolResult>(invocation::file_preflight(previewed.error()));
    }
    KOVRA_TRY(json::Value data, tools_files::execute(*chosen.workspace, tool, chosen.arguments));
    return std::variant<json::Value, ToolResult>(std::move(data));
  };
  auto answered = co_await async::run_blocking(package->blocking, std::move(work));
  if (!answered) co_return std::move(answered).error();
  // Two kinds of success share the variant: a refusal is already a complete ToolResult and skips
  // shape_result, while raw data still has to be shaped.
  if (auto* refused = std::get_if<ToolResult>(&*answered)) co_return std::move(*refused);
  co_return shape_result(*spec, std::get<json::Value>(std::move(*answered)));
}

// An empty optional stands for a read or for a call without a usable workspace. A failing preview
// is returned as an error here, whereas files_preflight turns the same failure into a result.
Result<std::optional<json::Value>> preview_call(const ToolSpec& spec, const FilesPackage& package,
                                                const json::Value& arguments) {
  if (spec.effect == agent_types::Effect::read) return std::optional<json::Value>();
  auto chosen = choose(package, spec.name, arguments);
  if (!chosen) return std::optional<json::Value>();  // the call itself answers that failure
  KOVRA_TRY(auto previewed, tools_files::preview(*chosen->workspace, spec.name, chosen->arguments));
  return std::optional<json::Value>(std::move(previewed));
}

// Built from the id alone, without consulting any state: the call is marked as dispatched, and
// whether it took effect is left uncertain.
ToolResult outcome_unknown(const std::string& invocation_id) {
  json::Object data;
  data.emplace("code", "outcome_unknown");
  data.emplace("invocation_id", invocation_id);
  data.emplace("dispatched", true);
  ToolResult result;
  result.outcome = Outcome::uncertain;
  result.data = std::move(data);
  result.evidence = nullptr;
  return result;
}

FilesTool::FilesTool(ToolSpec spec, std::shared_ptr<const FilesPackage> package)
    : spec_(std::make_shared<const ToolSpec>(std::move(spec))), package_(std::move(package)) {}

agent_types::ToolDefinition FilesTool::definition() const { return spec_->definition(); }

Task<Result<ToolResult>> FilesTool::execute(agent_types::Invocation call, agent_core::ports::ExecuteContext context) {
  // Local copies hold the spec and package in the coroutine frame, so they outlive the wait even
  // if this tool is destroyed meanwhile.
  auto spec = spec_;
  auto package = package_;
  auto token = context.cancellation;
  auto out = co_await run_files_call(spec, package, std::move(call), token);
  if (out) co_return out;
  // A read that failed is something the model can act on; a failed change is the engine's to handle.
  if (spec->effect == agent_types::Effect::read) co_return invocation::file_read_failure(out.error());
  co_return out;
}

// An empty optional means that no refusal was found: the call is a read, no workspace could be
// chosen, or the preview passed. Files can change between this check and the run, so
// run_files_call previews again.
Task<Result<std::optional<ToolResult>>> files_preflight(std::shared_ptr<const ToolSpec> spec,
                                                        std::shared_ptr<const FilesPackage> package,
                                                        agent_types::Invocation call) {
  if (spec->effect == agent_types::Effect::read) co_return std::optional<ToolResult>();
  auto chosen = choose(*package, spec->name, call.arguments);
  if (!chosen) co_return std::optional<ToolResult>();  // execute answers the same failure
  const std::string tool = spec->name;
  auto work = [ws = chosen->workspace, args = chosen->arguments, tool]() -> std::optional<ToolResult> {
    auto previewed = tools_files::preview(*ws, tool, args);
    if (previewed) return std::nullopt;
    return invocation::file_preflight(previewed.error());
  };
  auto refused = co_await async::run_blocking(package->blocking, std::move(work));
  co_return refused;
}

Task<Result<std::optional<ToolResult>>> FilesTool::preflight(agent_types::Invocation call) {
  auto spec = spec_;
  auto package = package_;
  auto refused = co_await files_preflight(spec, package, std::move(call));
  co_return refused;
}

Task<Result<ToolResult>> FilesTool::reconcile(agent_types::Invocation call) { co_return outcome_unknown(call.id); }

Task<bool> FilesTool::has_run_cleanup(std::string) { co_return false; }

}  // namespace kovra::tools
