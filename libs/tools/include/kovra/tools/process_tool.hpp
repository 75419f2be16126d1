#pragma once
// A process tool as the engine sees it: the engine's Tool port over one process-family `ToolSpec`
// and the owned-process table its commands run in. `exec` starts a command in the granted folder;
// the other three look at, write to or stop a process the calling run started. The run's end stops
// the processes it left running.

#include <chrono>
#include <functional>
#include <memory>

#include "kovra/agent_core/ports.hpp"
#include "kovra/tools/tool_spec.hpp"
#include "kovra/tools_files/workspace.hpp"
#include "kovra/tools_shell/processes.hpp"

namespace kovra::tools {

namespace text {
inline constexpr std::string_view kExecutorUnavailable = "Executor unavailable";
inline constexpr std::string_view kUnknownProcessTool = "Unknown process tool";
}  // namespace text

// What the owner does once an `exec` call ran its command: it is given the call and the wall-clock
// instant (on the coarse clock file times are stamped with) taken just before the command started.
// Its failure is the call's.
using AfterCommand = std::function<agent_core::ports::Task<Result<void>>(agent_types::Invocation,
                                                                         std::chrono::system_clock::time_point)>;

struct ProcessPackage {
  // The owned-process table (none: the family is unavailable) and the grant's shell as it reads it.
  std::shared_ptr<tools_shell::processes::Processes> table;
  tools_shell::processes::ShellGrant shell;
  std::shared_ptr<const tools_files::Workspace> workspace;  // where commands run; none without a folder
  AfterCommand after_command;
};

// One process call that passed the argument check: routed by the tool's name; a lookup the table
// refuses is a result, any other failure an error.
agent_core::ports::Task<Result<agent_core::ToolResult>> run_process_call(std::shared_ptr<const ToolSpec> spec,
                                                                         std::shared_ptr<const ProcessPackage> package,
                                                                         agent_types::Invocation invocation);

class ProcessTool final : public agent_core::ports::Tool {
 public:
  ProcessTool(ToolSpec spec, std::shared_ptr<const ProcessPackage> package);

  agent_types::ToolDefinition definition() const override { return spec_->definition(); }
  agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_types::Invocation invocation,
                                                                  agent_core::ports::ExecuteContext context) override;
  agent_core::ports::Task<Result<void>> end_run(std::string run_id) override;
  // Only while the run has a process to stop.
  agent_core::ports::Task<bool> has_run_cleanup(std::string run_id) override;
  bool owns_processes() const override { return true; }
  agent_core::ports::Task<Result<agent_core::ToolResult>> reconcile(agent_types::Invocation invocation) override;

 private:
  std::shared_ptr<const ToolSpec> spec_;
  std::shared_ptr<const ProcessPackage> package_;
};

}  // namespace kovra::tools
