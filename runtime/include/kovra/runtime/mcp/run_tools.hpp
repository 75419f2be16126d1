#pragma once
// How runs reach the person's MCP servers: the tools a grant offers and the calls of them.

#include <memory>

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::mcp {

// Installs the services' application tools and MCP call carrier.
void install_run_tools(const std::shared_ptr<services::RuntimeServices>& services);

}  // namespace kovra::runtime::mcp
