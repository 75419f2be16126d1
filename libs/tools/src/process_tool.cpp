// The engine's Tool port over the process tools.

#include "kovra/tools/process_tool.hpp"

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools/files_tool.hpp"
#include "kovra/tools/result_shape.hpp"

namespace kovra::tools {

using agent_core::ToolResult;
using agent_core::ports::Task;

namespace {

// Runs the process tools against a shared process table and shapes what it answers. A call is
// checked for a known name, a workspace where one is needed and a table, then takes one branch
// that fills the answer. The run id goes along to the table in each branch. run_process_call
// neither validates arguments nor looks at cancellation, so its callers must do both first, as
// ProcessTool::execute does. Ending a run and asking about cleanup go to the same table.
bool is_process_tool(std::string_view name) {
  return name == "exec" || name == "process_status" || name == "process_input" || name == "process_cancel";
}

// A missing key, a value that is not a string and arguments that are not an object all give an
// empty string, so the caller cannot tell these apart from an empty text.
std::string text_argument(const json::Value& arguments, std::string_view key) {
  const auto* object = arguments.if_object();
  const auto* value = object ? object->if_contains(key) : nullptr;
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Both integer kinds are tested because a JSON value may hold a positive number as signed or
// unsigned. An offset of 12 gives 12, while -3, 1.5 and the string "5" give 0, meaning a read from
// the start.
std::uint64_t offset_argument(const json::Value& arguments) {
  const auto* object = arguments.if_object();
  const auto* value = object ? object->if_contains("offset") : nullptr;
  if (value == nullptr) return 0;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return 0;
}

}  // namespace

Task<Result<ToolResult>> run_process_call(std::shared_ptr<const ToolSpec> spec,
                                          std::shared_ptr<const ProcessPackage> package,
                                          agent_types::Invocation call) {
  namespace processes = tools_shell::processes;
  // The last branch below relies on this check: it has no name test of its own, so an unknown name
  // would otherwise be treated as process_cancel.
  if (!is_process_tool(spec->name)) co_return Error::coded("unknown_process_tool", text::kUnknownProcessTool);
  auto workspace = package->workspace;
  // The other tools address a process that was started earlier, so they go on without a folder.
  if (spec->name == "exec" && !workspace) co_return Error::coded("workspace_required", kWorkspaceRequired);
  auto table = package->table;
  if (!table) co_return Error::coded("executor_unavailable", text::kExecutorUnavailable);
  std::optional<Result<json::Value>> answer;  // each branch below gives it
  const std::string id = text_argument(call.arguments, "id");
  if (spec->name == "exec") {
    // Taken before the start, so after_command receives a time from before the command was
    // launched.
    const auto started = std::chrono::system_clock::now();
    answer.emplace(co_await processes::start(*table, call.run_id, package->shell, call.arguments, workspace));
    // The hook is skipped when the start failed. If the hook itself fails, its error becomes the
    // answer to the call.
    if (*answer && package->after_command) {
      auto recorded = co_await package->after_command(call, started);
      if (!recorded) co_return std::move(recorded).error();
    }
  } else if (spec->name == "process_status") {
    answer.emplace(co_await processes::owned_process_lookup(*table, call.run_id, id, offset_argument(call.arguments)));
  } else if (spec->name == "process_input") {
    answer.emplace(co_await processes::send_input(*table, call.run_id, id, text_argument(call.arguments, "text")));
  } else {
    // The process id comes first here and the run id second, the reverse of the lookup and input
    // calls above.
    answer.emplace(co_await table->stop(id, call.run_id));
  }
  Result<json::Value> data = std::move(*answer);
  if (!data) {
    // An error that marks a rejection before dispatch becomes a result; other errors stay errors
    // for the caller to handle.
    if (auto rejected = agent_core::invocation::RejectedBeforeDispatch::from(data.error())) {
      co_return rejected->result();
    }
    co_return std::move(data).error();
  }
  co_return shape_result(*spec, std::move(data).value());
}

ProcessTool::ProcessTool(ToolSpec spec, std::shared_ptr<const ProcessPackage> package)
    : spec_(std::make_shared<const ToolSpec>(std::move(spec))), package_(std::move(package)) {}

Task<Result<ToolResult>> ProcessTool::execute(agent_types::Invocation call, agent_core::ports::ExecuteContext context) {
  // These copies are moved into the call below, while the members stay in place for the tool's
  // next call.
  auto spec = spec_;
  auto package = package_;
  if (auto invalid = spec->validate(call.arguments)) co_return std::move(*invalid);
  if (context.cancellation.is_cancelled()) {
    co_return Error::coded("cancelled_before_dispatch", kCancelledBeforeDispatch);
  }
  co_return co_await run_process_call(std::move(spec), std::move(package), std::move(call));
}

Task<Result<void>> ProcessTool::end_run(std::string run_id) {
  auto table = package_->table;
  if (!table) co_return ok();
  std::optional<std::string> run = std::move(run_id);
  // This stops the run's processes and nothing more, whereas PackageTool::end_run goes through the
  // set and also releases surfaces.
  co_return co_await table->stop_run(std::move(run), false);
}

Task<bool> ProcessTool::has_run_cleanup(std::string run_id) {
  auto table = package_->table;
  // Without a table there is nothing to clean up, which agrees with end_run answering success in
  // that case.
  if (!table) co_return false;
  co_return co_await table->has_active(std::move(run_id), false);
}

Task<Result<ToolResult>> ProcessTool::reconcile(agent_types::Invocation call) { co_return outcome_unknown(call.id); }

}  // namespace kovra::tools
