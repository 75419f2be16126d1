#pragma once
// The runs' desktop tools as the engine calls them. An observation looks at the shared screen; a
// batch is admitted against the task's live authority and journaled as an action, each step's
// intent before it is sent (refused once anything the admission depended on moved), its receipt
// after, the run's activity naming the step, and the action's receipt at the end. A supervised
// batch runs under the scope the person approved, or that remembered approvals cover.

#include <memory>

#include "kovra/agent_core/ports.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/runtime/run_host/surface_claim.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

class DesktopSurfaceTool final : public agent_core::ports::Tool {
 public:
  // `computer` is the runtime's shared session, none where this computer cannot run the capture helper.
  DesktopSurfaceTool(tools::ToolSpec spec, std::shared_ptr<tools::ComputerSession> computer,
                     std::shared_ptr<SurfaceClaim> surfaces, std::shared_ptr<services::RuntimeServices> services,
                     protocol::Permissions grant);

  agent_types::ToolDefinition definition() const override { return spec_->definition(); }
  agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_types::Invocation invocation,
                                                                  agent_core::ports::ExecuteContext context) override;
  // A call the grant denies ends here, before it is journaled.
  agent_core::ports::Task<Result<std::optional<agent_core::ToolResult>>> preflight(
      agent_types::Invocation invocation) override;
  // The run's claim on the surfaces ends with it.
  agent_core::ports::Task<Result<void>> end_run(std::string run_id) override;

 private:
  std::shared_ptr<const tools::ToolSpec> spec_;
  std::shared_ptr<tools::ComputerSession> computer_;
  std::shared_ptr<SurfaceClaim> surfaces_;
  std::shared_ptr<services::RuntimeServices> services_;
  std::shared_ptr<const protocol::Permissions> grant_;
};

}  // namespace kovra::runtime::run_host
