#pragma once
// The tools a hosted run may call and the policy that judges each call. For now the run's
// capability set holds the files tools alone, offered when the grant names a folder; the other
// families join it as their subsystems arrive.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/tools/permissions.hpp"
#include "kovra/tools/tool_spec.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::runtime::run_host {

// The run's tool specs by name: filled by the host each time the engine asks for the run's tools,
// read by the run's policy. The mutex is held only to swap or read the table.
struct ToolTable {
  std::mutex lock;
  std::map<std::string, tools::ToolSpec> specs;

  void replace(const std::vector<tools::ToolSpec>& fresh);
  std::optional<tools::ToolSpec> find(const std::string& name);
};

// The grant scope as the desktop protocol's record.
Result<protocol::Permissions> read_permissions(const json::Value& scope);

// The grant in the form the tool back ends read.
tools::Permissions tool_permissions(const protocol::Permissions& grant);

// The specs the run may use under `grant`, in catalogue order; none when the model may not use
// tools.
Result<std::vector<tools::ToolSpec>> available_specs(const protocol::Permissions& grant,
                                                     const agent_types::settings::Settings& settings);

// The engine's tool object for one spec: a files spec works in `workspace` (none when the grant
// names no folder); none for a family whose back end this build does not have.
std::shared_ptr<agent_core::ports::Tool> tool_object(tools::ToolSpec spec,
                                                     std::shared_ptr<const tools_files::Workspace> workspace,
                                                     bool full_access, async::Executor blocking);

// The run's policy: reads the tool description of each call from the table the host keeps and judges it
// against the grant in force. Reads pass; a change passes in the two widest modes, waits for the
// person's answer when supervised, and is refused read-only.
class RuntimePolicy final : public agent_core::ports::PolicyProvider {
 public:
  explicit RuntimePolicy(std::shared_ptr<ToolTable> table) : table_(std::move(table)) {}

  std::uint64_t revision() const override { return 0; }
  async::Task<Result<agent_core::ports::PolicyDecision>> authorize_invocation(
      agent_types::Grant grant, agent_types::Invocation invocation) override;
  async::Task<Result<agent_core::ports::PolicyDecision>> authorize(agent_types::ToolDefinition definition,
                                                                  agent_types::Grant grant) override;
  json::Value describe(const agent_types::Grant& grant) const override { return grant.to_value(); }

  // The decision for one call; public for the host's tests.
  Result<agent_core::ports::PolicyDecision> decide(const agent_types::ToolDefinition& definition,
                                                   const json::Value& arguments,
                                                   const agent_types::Grant& grant) const;

 private:
  std::shared_ptr<ToolTable> table_;
};

}  // namespace kovra::runtime::run_host
