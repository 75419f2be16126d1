#pragma once
// The engine's tool for the agent's Studio tools (`studio_data_schema`, `studio_data_query`,
// `studio_settings_update`), routed here by their exact names. The model is offered each tool's
// exact schema, but the call is judged by the Studio service's own checks (which store, which
// Studio, which limit), so the tool validates against a schema that only bounds the SQL text: a
// store outside the list or a limit past the cap is answered with the Studio's own refusal or
// clamp rather than a schema violation. Every call first checks that the run still acts under the
// grant it was planned under. A data call asks nobody and journals nothing; a settings
// call is decided by the grant's mode (asking the person under a supervised task), moved to
// executing, and then saved as the agent's change.

#include <memory>

#include "kovra/agent_core/ports.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}
namespace kovra::runtime::studios {
struct StudioService;
}

namespace kovra::runtime::run_host {

class StudioTool final : public agent_core::ports::Tool {
 public:
  // `studios`: the Studio service whose stores and settings the calls reach.
  StudioTool(tools::ToolSpec spec, std::shared_ptr<services::RuntimeServices> services,
             std::shared_ptr<studios::StudioService> studios, protocol::Permissions grant);

  agent_types::ToolDefinition definition() const override;
  agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_types::Invocation invocation,
                                                                  agent_core::ports::ExecuteContext context) override;
  agent_core::ports::Task<bool> has_run_cleanup(std::string run_id) override;

 private:
  std::shared_ptr<const tools::ToolSpec> spec_;
  std::shared_ptr<services::RuntimeServices> services_;
  std::shared_ptr<studios::StudioService> studios_;
  std::shared_ptr<const protocol::Permissions> grant_;
};

}  // namespace kovra::runtime::run_host
