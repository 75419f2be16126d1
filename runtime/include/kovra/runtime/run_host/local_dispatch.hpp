#pragma once
// The journaled road of a call of the runtime's own files and process tools: the call's action
// description, its dispatch in the invocation journal (after the authority re-check, with its
// action row written before anything acts), the package tool that carries it out, and the action's
// receipt. Other families plug their tool in behind the same road: the journal and the receipt
// stay here, the back end stays in the package set.

#include <memory>
#include <string>
#include <vector>

#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

// A tool result as one JSON object: the data's members with `outcome`, `execution` and (for a
// rejected outcome) `evidence` set beside them.
json::Value result_value(const agent_core::ToolResult& result);
// The reverse: the whole value as data, the evidence members picked out; fails without a readable
// `outcome`.
Result<agent_core::ToolResult> tool_result_from_value(json::Value value);
// A new object with those of `names` that `value` has, in list order.
json::Object pick_members(const json::Value& value, const std::vector<std::string_view>& names);

// What the journal stores as the call's action and the person is shown when asked to approve it.
json::Object action_description(const tools::ToolSpec& spec, const json::Value& arguments,
                                const protocol::Permissions& grant);

// The engine's tool for a call of the files or process family: journaled before it acts and
// receipted after.
class LocalTool final : public agent_core::ports::Tool {
 public:
  LocalTool(tools::ToolSpec spec, std::shared_ptr<agent_core::ports::Tool> back_end,
            std::shared_ptr<services::RuntimeServices> services, protocol::Permissions grant);

  agent_types::ToolDefinition definition() const override { return back_end_->definition(); }
  agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_types::Invocation invocation,
                                                                  agent_core::ports::ExecuteContext context) override;
  agent_core::ports::Task<Result<std::optional<agent_core::ToolResult>>> preflight(
      agent_types::Invocation invocation) override;
  agent_core::ports::Task<Result<void>> end_run(std::string run_id) override;
  bool owns_processes() const override { return back_end_->owns_processes(); }
  agent_core::ports::Task<Result<agent_core::ToolResult>> reconcile(agent_types::Invocation invocation) override;

 private:
  std::shared_ptr<const tools::ToolSpec> spec_;
  std::shared_ptr<agent_core::ports::Tool> back_end_;
  std::shared_ptr<services::RuntimeServices> services_;
  std::shared_ptr<const protocol::Permissions> grant_;
};

}  // namespace kovra::runtime::run_host
