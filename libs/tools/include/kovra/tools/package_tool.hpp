#pragma once
// One tool of a package set as the engine sees it: the checks before dispatch, the routing of a
// call to the set's back end for the tool's family, the mapping of failures the model can act on
// to results, the release of a run's surfaces at its end, and the answer for a lost outcome.

#include <memory>

#include "kovra/agent_core/ports.hpp"
#include "kovra/tools/package_set.hpp"
#include "kovra/tools/process_tool.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::tools {

namespace text {
inline constexpr std::string_view kBrowserDisconnected = "Browser disconnected";
inline constexpr std::string_view kStepJournalRequired = "Durable UI step journal required";
}  // namespace text

class PackageTool final : public agent_core::ports::Tool {
 public:
  PackageTool(ToolSpec spec, std::shared_ptr<PackageSet> packages);

  agent_types::ToolDefinition definition() const override;
  agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_types::Invocation invocation,
                                                                  agent_core::ports::ExecuteContext context) override;
  agent_core::ports::Task<Result<std::optional<agent_core::ToolResult>>> preflight(
      agent_types::Invocation invocation) override;
  agent_core::ports::Task<Result<void>> end_run(std::string run_id) override;
  bool owns_processes() const override;
  agent_core::ports::Task<Result<agent_core::ToolResult>> reconcile(agent_types::Invocation invocation) override;

 private:
  std::shared_ptr<const ToolSpec> spec_;
  std::shared_ptr<PackageSet> packages_;
};

}  // namespace kovra::tools
