// The MCP service's long waits, which a test may shorten through the environment: a test of a
// server that never answers, or of a sign-in nobody finishes, then waits seconds, not minutes.

#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/services/test_limits.hpp"

namespace kovra::runtime::mcp {

McpLimits McpLimits::from_environment() {
  McpLimits limits;
  limits.call_response = services::test_limit(services::TestLimits::mcp, "call_ms", limits.call_response);
  limits.sign_in = services::test_limit(services::TestLimits::mcp, "sign_in_ms", limits.sign_in);
  limits.vault = services::test_limit(services::TestLimits::mcp, "vault_ms", limits.vault);
  return limits;
}

}  // namespace kovra::runtime::mcp
