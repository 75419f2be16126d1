#pragma once
// The engine's tool for the agent's Studio draft tools (`studio_check`, `studio_publish`,
// `studio_preview`), routed here by their exact names: the one runner of their calls. Each call
// finds the draft from the grant's workspace, checks that the run still acts under the grant it
// was planned under, and moves to executing before it acts; a publish is first decided by the
// task's mode (refused under read_only before anything is built, asked of the person under a
// supervised task) and moves to executing only once it may proceed. A draft that does not build or
// validate is a result the model reads, not a failure; so is a failed operation (no draft, a draft
// changed under its publish, a preview nobody answered), given as {status: "failed", code, error}.
// Only a failure of the state database fails the call itself.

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

class DraftTool final : public agent_core::ports::Tool {
 public:
  // `studios`: the Studio service whose drafts are checked, published and previewed.
  // `supports_vision`: whether the run's model takes images; a preview's image is dropped otherwise.
  DraftTool(tools::ToolSpec spec, std::shared_ptr<services::RuntimeServices> services,
            std::shared_ptr<studios::StudioService> studios, protocol::Permissions grant, bool supports_vision);

  // The model is offered the exact schemas; a call is held to an object only, so a page size out
  // of bounds is clamped by the preview rather than refused.
  agent_types::ToolDefinition definition() const override;
  agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_types::Invocation invocation,
                                                                  agent_core::ports::ExecuteContext context) override;
  agent_core::ports::Task<bool> has_run_cleanup(std::string) override { co_return false; }

 private:
  std::shared_ptr<const tools::ToolSpec> spec_;
  std::shared_ptr<services::RuntimeServices> services_;
  std::shared_ptr<studios::StudioService> studios_;
  std::shared_ptr<const protocol::Permissions> grant_;
  bool supports_vision_ = false;
};

}  // namespace kovra::runtime::run_host
