#pragma once
// The engine's tool for a run's built-in tools other than the files and process tools (those take
// the journaled local road, local_dispatch.hpp): the question to the person ("request_user") and
// the device tools. It reads the run's settings before anything acts, lets the tool carry the call
// out, turns an execution error into a result the model can act on, holds the call while the
// person answers a question the result asks, and gives the result its outcome.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_core/ports.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

inline constexpr std::string_view kGrantChangedInstruction =
    "Re-evaluate the action under the current task grant. This call was not dispatched.";
inline constexpr std::string_view kObservationInstruction =
    "Check the live device readiness. This observation returned no evidence.";

// What the model reads for a call of `tool` that ended in `error`, decided without the journal:
// the error itself when it must stay one (the database's, the journal's), a value for the refusals
// and observation failures, and nothing when the journal's failure result decides.
std::optional<Result<json::Value>> convert_execution_error(std::string_view tool, const Error& error);

// The whole conversion, the journal consulted (through the store's job runner) when needed.
agent_core::ports::Task<Result<json::Value>> execution_error_result(std::shared_ptr<services::RuntimeServices> services,
                                                                    std::string tool, std::string invocation_id,
                                                                    Error error);

// The outcome a result value ends with: a non-null `outcome` stays; else "rejected" when
// `executed` is false and "succeeded" otherwise. Null becomes {"outcome": "succeeded"}.
json::Value with_outcome(json::Value data);

class RuntimeTool final : public agent_core::ports::Tool {
 public:
  // `back_end` carries the calls out; none for "request_user", whose answer is the question itself.
  RuntimeTool(tools::ToolSpec spec, std::shared_ptr<agent_core::ports::Tool> back_end,
              std::shared_ptr<services::RuntimeServices> services);

  agent_types::ToolDefinition definition() const override { return spec_->definition(); }
  agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_types::Invocation invocation,
                                                                  agent_core::ports::ExecuteContext context) override;
  agent_core::ports::Task<Result<std::optional<agent_core::ToolResult>>> preflight(
      agent_types::Invocation invocation) override;
  agent_core::ports::Task<Result<void>> end_run(std::string run_id) override;
  agent_core::ports::Task<bool> has_run_cleanup(std::string run_id) override;
  bool owns_processes() const override { return back_end_ && back_end_->owns_processes(); }

 private:
  std::shared_ptr<const tools::ToolSpec> spec_;
  std::shared_ptr<agent_core::ports::Tool> back_end_;
  std::shared_ptr<services::RuntimeServices> services_;
};

}  // namespace kovra::runtime::run_host
