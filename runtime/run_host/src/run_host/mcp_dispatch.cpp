// MCP tool calls through the invocation journal.

#include "kovra/runtime/run_host/mcp_dispatch.hpp"

#include "kovra/agent_core/dispatch.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/mcp/run_tools.hpp"
#include "kovra/runtime/run_host/call_review.hpp"
#include "kovra/runtime/run_host/journaled_call.hpp"
#include "kovra/runtime/run_host/mcp_approval.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::ToolResult;
using agent_core::ports::Task;

Task<Result<ToolResult>> run_mcp(std::shared_ptr<const tools::ToolSpec> spec,
                                 std::shared_ptr<services::RuntimeServices> services,
                                 std::shared_ptr<mcp::McpService> service,
                                 std::shared_ptr<const protocol::Permissions> grant, agent_types::Invocation call,
                                 agent_core::ports::ExecuteContext context) {
  if (auto invalid = spec->validate(call.arguments)) co_return std::move(*invalid);
  auto target = mcp::admit_call(*service, *spec, call.arguments, context.cancellation);
  if (!target) co_return std::move(target).error();
  store::invocations::Ids ids{call.session_id, call.run_id, call.id};
  // The action is journaled as the person was (or would have been) asked about it.
  json::Value action(mcp_request(target->tool, spec->effect, call.arguments, call.grant_revision));
  CallReview review{mcp_call_decision(*spec, *grant), action, false};
  auto reviewed = co_await review_call(services, call, std::move(review), context);
  if (!reviewed) co_return std::move(reviewed).error();
  if (*reviewed) co_return std::move(**reviewed);
  CallHooks hooks;
  hooks.action = std::move(action);
  hooks.effect = spec->effect;
  auto gate = context.gate;
  hooks.act = [services, service, spec, call = std::move(call), target = std::move(*target),
               cancellation = context.cancellation]() mutable {
    return mcp::call_admitted(services, service, spec, std::move(call), std::move(target), cancellation);
  };
  co_return co_await journaled_call(std::move(services), std::move(ids), std::move(hooks), std::move(gate));
}

// A call the grant denies is refused before it is journaled or sent.
Task<Result<std::optional<ToolResult>>> refuse_denied(std::shared_ptr<const tools::ToolSpec> spec,
                                                       std::shared_ptr<const protocol::Permissions> grant) {
  using Out = std::optional<ToolResult>;
  const auto decided = mcp_call_decision(*spec, *grant);
  if (decided.kind != agent_core::ports::PolicyDecision::Kind::denied) co_return Out();
  co_return Out(agent_core::engine::rejected_result(agent_core::engine::kToolDenied, decided.reason));
}

}  // namespace

McpTool::McpTool(tools::ToolSpec spec, std::shared_ptr<services::RuntimeServices> services,
                 std::shared_ptr<mcp::McpService> mcp, protocol::Permissions grant)
    : spec_(std::make_shared<const tools::ToolSpec>(std::move(spec))),
      services_(std::move(services)),
      mcp_(std::move(mcp)),
      grant_(std::make_shared<const protocol::Permissions>(std::move(grant))) {}

Task<Result<ToolResult>> McpTool::execute(agent_types::Invocation invocation,
                                          agent_core::ports::ExecuteContext context) {
  return run_mcp(spec_, services_, mcp_, grant_, std::move(invocation), std::move(context));
}

Task<Result<std::optional<ToolResult>>> McpTool::preflight(agent_types::Invocation) {
  return refuse_denied(spec_, grant_);
}

Task<bool> McpTool::has_run_cleanup(std::string) { co_return false; }

}  // namespace kovra::runtime::run_host
