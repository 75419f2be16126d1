#pragma once
// A call of the runtime's own files and process tools on the journaled road (`journaled_call`):
// the call's action description, the write preview it carries, the files or process tool that
// carries it out, and the result values the journal stores.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/runtime/run_host/journaled_call.hpp"
#include "kovra/runtime/store/invocations.hpp"
#include "kovra/tools/files_tool.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

// A tool result as one JSON object, as the invocation journal stores it.
using journal::invocation::result_value;
// The reverse of `result_value`: the whole value as data, the evidence members picked out; fails without a readable
// `outcome`.
Result<agent_core::ToolResult> tool_result_from_value(json::Value value);
// A new object with those of `names` that `value` has, in list order.
json::Object pick_members(const json::Value& value, const std::vector<std::string_view>& names);

// What the journal stores as the call's action and the person is shown when asked to approve it.
// A files call that writes also carries its preview's `diff` and `before_hash` (null when the
// preview has none).
json::Object action_description(const tools::ToolSpec& spec, const json::Value& arguments,
                                const protocol::Permissions& grant, const json::Value& preview = nullptr);

// The preview of a files call that writes, taken on the blocking pool; null for any other call or
// when no workspace holds it. A failing preview is the call's refusal before dispatch.
agent_core::ports::Task<Result<std::variant<json::Value, agent_core::ToolResult>>> write_preview(
    std::shared_ptr<const tools::ToolSpec> spec, std::shared_ptr<const tools::FilesPackage> files,
    json::Value arguments);

// Any call that is not the runtime's own files or process call, as the journal stores it and the
// person is shown it: {effect, driver: "tool", kind, target_label (both the tool's name), arguments,
// value (the arguments as indented JSON), grant_revision}.
json::Object generic_description(const agent_types::ToolDefinition& tool, const json::Value& arguments,
                                 std::uint32_t grant_revision);

// The engine's tool for a call of the files or process family: journaled before it acts and
// receipted after.
class LocalTool final : public agent_core::ports::Tool {
 public:
  // `files` is the workspace side of the run's files family (none for a process tool); `previews`
  // holds the previews the calls' questions took (none: each call takes its own).
  LocalTool(tools::ToolSpec spec, std::shared_ptr<agent_core::ports::Tool> back_end,
            std::shared_ptr<services::RuntimeServices> services, protocol::Permissions grant,
            std::shared_ptr<const tools::FilesPackage> files);

  agent_types::ToolDefinition definition() const override { return back_end_->definition(); }
  agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_types::Invocation invocation,
                                                                  agent_core::ports::ExecuteContext context) override;
  agent_core::ports::Task<Result<std::optional<agent_core::ToolResult>>> preflight(
      agent_types::Invocation invocation) override;
  agent_core::ports::Task<Result<void>> end_run(std::string run_id) override;
  agent_core::ports::Task<bool> has_run_cleanup(std::string run_id) override;
  bool owns_processes() const override { return back_end_->owns_processes(); }
  agent_core::ports::Task<Result<agent_core::ToolResult>> reconcile(agent_types::Invocation invocation) override;

 private:
  std::shared_ptr<const tools::ToolSpec> spec_;
  std::shared_ptr<agent_core::ports::Tool> back_end_;
  std::shared_ptr<services::RuntimeServices> services_;
  std::shared_ptr<const protocol::Permissions> grant_;
  std::shared_ptr<const tools::FilesPackage> files_;
};

}  // namespace kovra::runtime::run_host
