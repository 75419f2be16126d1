#pragma once
// The runs' browser tools as the engine calls them: an observation goes straight to the browser;
// a batch that the task grant has the person approve (or that remembered approvals cover) runs
// under the approval scope, so each step is checked against what was approved before it is sent.

#include <memory>

#include "kovra/agent_core/ports.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/runtime/run_host/surface_claim.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

class BrowserSurfaceTool final : public agent_core::ports::Tool {
 public:
  // `spec` is the catalogue's own spec of the tool under the grant: its definition is the one the
  // run offered, whatever the model's vision.
  BrowserSurfaceTool(tools::ToolSpec spec, std::shared_ptr<SurfaceClaim> surfaces,
                     std::shared_ptr<services::RuntimeServices> services, protocol::Permissions grant);

  agent_types::ToolDefinition definition() const override { return spec_->definition(); }
  agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_types::Invocation invocation,
                                                                  agent_core::ports::ExecuteContext context) override;
  // A batch the grant denies ends here, before it is journaled.
  agent_core::ports::Task<Result<std::optional<agent_core::ToolResult>>> preflight(
      agent_types::Invocation invocation) override;
  // The run's claim on the surfaces ends with it.
  agent_core::ports::Task<Result<void>> end_run(std::string run_id) override;

 private:
  std::shared_ptr<const tools::ToolSpec> spec_;
  std::shared_ptr<SurfaceClaim> surfaces_;
  std::shared_ptr<services::RuntimeServices> services_;
  std::shared_ptr<const protocol::Permissions> grant_;
};

}  // namespace kovra::runtime::run_host
