#pragma once
// `conversation_publish`: a file the grant covers, or a screenshot of this run, attached to the
// conversation as a resource the person (and a linked remote client) receives. A refusal of the
// publication itself (a path outside the grant, an unsupported file, a missing observation) is a
// "failed" result the model can correct; failures of the machinery stay errors. Under a supervised
// grant the engine asks the person first, described by `publish_request`.

#include <memory>
#include <string_view>

#include "kovra/agent_core/ports.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

inline constexpr std::string_view kPublishDenied = "resource_publish_denied";
inline constexpr std::string_view kPublishTitle = "Gửi kết quả vào hội thoại";
inline constexpr std::string_view kPublishedInstruction =
    "Result attached to the conversation. Remote transfer and display may still be pending; do not claim the client "
    "has already displayed it.";
inline constexpr std::string_view kNotPublishedInstruction =
    "No result was attached. Correct the authorized source or supported file format; do not claim delivery.";

// What the person is asked to approve: {driver, kind, title, target_label, arguments}.
json::Object publish_request(const json::Value& arguments);

class PublishTool final : public agent_core::ports::Tool {
 public:
  PublishTool(tools::ToolSpec spec, std::shared_ptr<services::RuntimeServices> services, protocol::Permissions grant);

  agent_types::ToolDefinition definition() const override { return spec_->definition(); }
  agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_types::Invocation invocation,
                                                                  agent_core::ports::ExecuteContext context) override;

 private:
  std::shared_ptr<const tools::ToolSpec> spec_;
  std::shared_ptr<services::RuntimeServices> services_;
  std::shared_ptr<const protocol::Permissions> grant_;
};

}  // namespace kovra::runtime::run_host
