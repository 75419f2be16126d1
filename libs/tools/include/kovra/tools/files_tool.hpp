#pragma once
// A files tool as the engine sees it: the engine's Tool port over one files-tool `ToolSpec`, a granted
// workspace (or none) and the task's attachments. Preflight previews changing calls; execution
// runs the file work on the blocking pool and shapes the answer into the engine's result.

#include <memory>
#include <vector>

#include "kovra/agent_core/ports.hpp"
#include "kovra/base/async/wait.hpp"
#include "kovra/tools/tool_spec.hpp"
#include "kovra/tools_files/attachment.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::tools {

inline constexpr std::string_view kCancelledBeforeDispatch = "Cancelled before tool dispatch";
inline constexpr std::string_view kWorkspaceRequired = "Workspace required";

struct FilesPackage {
  std::shared_ptr<const tools_files::Workspace> workspace;  // null when no folder is granted
  std::vector<tools_files::Attachment> attachments;
  bool full_access = false;
  async::Executor blocking;  // where file work runs
  // Folders no call enters, in the granted workspace or an attachment: the runtime's own data
  // folder (`workspace` withholds them already).
  std::vector<std::string> withheld;
};

class FilesTool final : public agent_core::ports::Tool {
 public:
  FilesTool(ToolSpec spec, std::shared_ptr<const FilesPackage> package);

  agent_types::ToolDefinition definition() const override;
  agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_types::Invocation invocation,
                                                                  agent_core::ports::ExecuteContext context) override;
  agent_core::ports::Task<Result<std::optional<agent_core::ToolResult>>> preflight(
      agent_types::Invocation invocation) override;
  agent_core::ports::Task<Result<agent_core::ToolResult>> reconcile(agent_types::Invocation invocation) override;
  // A files call leaves nothing behind once it answered.
  agent_core::ports::Task<bool> has_run_cleanup(std::string run_id) override;

 private:
  std::shared_ptr<const ToolSpec> spec_;
  std::shared_ptr<const FilesPackage> package_;
};

// One files call: argument check, cancellation, the choice of workspace (an attachment's unless
// the task has full access, else the granted folder), the preview of a change and the file work on
// the blocking pool. Failures are returned as errors.
agent_core::ports::Task<Result<agent_core::ToolResult>> run_files_call(std::shared_ptr<const ToolSpec> spec,
                                                                       std::shared_ptr<const FilesPackage> package,
                                                                       agent_types::Invocation invocation,
                                                                       async::CancellationToken token);

// Nothing for a read or when no workspace can be chosen; else the rejection of a failing preview.
agent_core::ports::Task<Result<std::optional<agent_core::ToolResult>>> files_preflight(
    std::shared_ptr<const ToolSpec> spec, std::shared_ptr<const FilesPackage> package,
    agent_types::Invocation invocation);

// What a changing call would change, shown with its action and its approval request: the preview
// of the workspace the call acts in. Nothing for a read or when no workspace can be chosen; the
// preview's failure as the error. Reads files: run it on the blocking pool.
Result<std::optional<json::Value>> preview_call(const ToolSpec& spec, const FilesPackage& package,
                                                const json::Value& arguments);

// The result of a call whose outcome was lost: uncertain, {"code":"outcome_unknown",...}.
agent_core::ToolResult outcome_unknown(const std::string& invocation_id);

}  // namespace kovra::tools
