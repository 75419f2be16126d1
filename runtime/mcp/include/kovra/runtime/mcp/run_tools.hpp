#pragma once
// How runs reach the person's MCP servers: the tools a grant offers and the calls of them. A call
// goes in two halves so that the journal can stand between them: the target is admitted (the
// catalogue still offers the tool as selected and the target accepts the arguments), then sent.

#include <memory>

#include "kovra/agent_core/ports.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools/tool_spec.hpp"
#include "kovra/tools_mcp/connection.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::mcp {

inline constexpr std::string_view kToolUnavailable =
    "The MCP connection no longer offers this tool as selected. Nothing was sent.";

struct McpService;

// Installs the services' application tools and MCP call carrier over `service`'s catalog.
void install_run_tools(const std::shared_ptr<services::RuntimeServices>& services,
                       const std::shared_ptr<McpService>& service);

// The validated target of one call of `spec`, or the refusal before dispatch `mcp_tool_unavailable`
// with the catalogue's reason as its `detail`.
Result<tools_mcp::Target> admit_call(McpService& service, const tools::ToolSpec& spec, const json::Value& arguments,
                                     const async::CancellationToken& token);

// Sends the call to the admitted target; each progress notification is shown as the call's tool
// activity (also those that arrive after the answer), and the answer becomes the tool's result.
agent_core::ports::Task<Result<agent_core::ToolResult>> call_admitted(
    std::shared_ptr<services::RuntimeServices> services, std::shared_ptr<McpService> service,
    std::shared_ptr<const tools::ToolSpec> spec, agent_types::Invocation invocation, tools_mcp::Target target,
    async::CancellationToken token);

}  // namespace kovra::runtime::mcp
