#pragma once
// The journaled road of a call of one of the person's MCP tools: the catalogue target is admitted
// first (a tool no longer offered as selected is refused with nothing sent and nothing journaled),
// then the call is journaled as executing with its action, sent to exactly that target with its
// progress shown, and its answer receipted.

#include <memory>

#include "kovra/agent_core/ports.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}
namespace kovra::runtime::mcp {
struct McpService;
}

namespace kovra::runtime::run_host {

class McpTool final : public agent_core::ports::Tool {
 public:
  // `grant` is the task grant the run offered the tool under; it decides each call's policy. The
  // calls go to the catalog of `mcp`.
  McpTool(tools::ToolSpec spec, std::shared_ptr<services::RuntimeServices> services,
          std::shared_ptr<mcp::McpService> mcp, protocol::Permissions grant);

  agent_types::ToolDefinition definition() const override { return spec_->definition(); }
  agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_types::Invocation invocation,
                                                                  agent_core::ports::ExecuteContext context) override;
  // A call the grant denies ends here, before it is journaled or sent.
  agent_core::ports::Task<Result<std::optional<agent_core::ToolResult>>> preflight(
      agent_types::Invocation invocation) override;
  // A call's outcome is settled by its own receipt; the run's end has nothing of it to release.
  agent_core::ports::Task<bool> has_run_cleanup(std::string run_id) override;

 private:
  std::shared_ptr<const tools::ToolSpec> spec_;
  std::shared_ptr<services::RuntimeServices> services_;
  std::shared_ptr<mcp::McpService> mcp_;
  std::shared_ptr<const protocol::Permissions> grant_;
};

}  // namespace kovra::runtime::run_host
