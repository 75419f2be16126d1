#pragma once
// Questions a run puts to the person: the "request_user" tool asks for what the agent must not do
// or guess (a login, a password, a file choice). While the question is open the run is
// "waiting_user" and the app is told with `user.required`; the call ends once the person's reply
// is queued as the run's steering or follow-up input, which the run then reads as its next input.

#include <memory>
#include <string>

#include "kovra/agent_core/ports.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

inline constexpr std::string_view kWaitingForYou = "Chờ bạn phản hồi";
inline constexpr std::string_view kQuestionCancelled = "__cancelled";

class QuestionTool final : public agent_core::ports::Tool {
 public:
  QuestionTool(tools::ToolSpec spec, std::shared_ptr<services::RuntimeServices> services)
      : spec_(std::make_shared<const tools::ToolSpec>(std::move(spec))), services_(std::move(services)) {}

  agent_types::ToolDefinition definition() const override { return spec_->definition(); }
  agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_types::Invocation invocation,
                                                                  agent_core::ports::ExecuteContext context) override;

 private:
  std::shared_ptr<const tools::ToolSpec> spec_;
  std::shared_ptr<services::RuntimeServices> services_;
};

}  // namespace kovra::runtime::run_host
