// The MCP service's long waits, which a test may shorten through the environment: a test of a
// server that never answers, or of a sign-in nobody finishes, then waits seconds, not minutes.
// A value can only shorten a wait, so the variable cannot keep a call or a listener alive longer.

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "kovra/runtime/mcp/mcp_service.hpp"

namespace kovra::runtime::mcp {
namespace {

// "name_ms=N" items separated by commas; unknown names, bad numbers and longer waits are ignored.
void apply_limit(McpLimits& limits, std::string_view item) {
  const auto equals = item.find('=');
  if (equals == std::string_view::npos) return;
  const auto name = item.substr(0, equals);
  const auto text = item.substr(equals + 1);
  long long millis = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), millis);
  if (error != std::errc() || end != text.data() + text.size() || millis <= 0) return;
  const std::chrono::milliseconds wanted(millis);
  auto* slot = name == "call_ms" ? &limits.call_response : name == "sign_in_ms" ? &limits.sign_in : nullptr;
  if (slot != nullptr && wanted < *slot) *slot = wanted;
}

}  // namespace

McpLimits McpLimits::from_environment() {
  McpLimits limits;
  const char* setting = std::getenv("KOVRA_MCP_TEST_LIMITS");
  if (setting == nullptr) return limits;
  std::string_view rest(setting);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    apply_limit(limits, rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return limits;
}

}  // namespace kovra::runtime::mcp
