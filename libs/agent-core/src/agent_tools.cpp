// The tool object of one agent tool call: it carries the caller's context to the body of the
// called tool.

#include "kovra/agent_core/agent_tools.hpp"
#include "kovra/agent_core/failure.hpp"

namespace kovra::agent_core::agents {
namespace {

// Agent tools whose bodies this build does not carry yet fail plainly rather than pretend.
Error unavailable(const std::string& name) {
  return failure::plain("agent_tool_unavailable", name + " is not available in this runtime");
}

}  // namespace

ports::Task<Result<ToolResult>> AgentTools::execute(agent_types::Invocation invocation, ports::ExecuteContext) {
  if (name_ != kListName) co_return unavailable(name_);
  Caller caller = caller_;
  co_return co_await list_agents(std::move(caller), std::move(invocation.arguments));
}

ports::Task<Result<ToolResult>> AgentTools::reconcile(agent_types::Invocation invocation) {
  // A listing changes nothing, so it is simply done again.
  if (name_ == kListName) {
    Caller caller = caller_;
    co_return co_await list_agents(std::move(caller), std::move(invocation.arguments));
  }
  co_return co_await ports::Tool::reconcile(std::move(invocation));
}

}  // namespace kovra::agent_core::agents
