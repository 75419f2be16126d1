// The failure of a message that never left.

#include "kovra/tools_mcp/transport.hpp"

#include "kovra/agent_core/failure.hpp"

namespace kovra::tools_mcp {
namespace {

constexpr std::string_view kNotSent = "McpNotSent";

}  // namespace

Error not_sent(std::string_view why) {
  return agent_core::failure::make(kNotSent, "mcp_not_sent", std::string(why));
}

bool is_not_sent(const Error& error) { return agent_core::failure::is(error, kNotSent); }

}  // namespace kovra::tools_mcp
