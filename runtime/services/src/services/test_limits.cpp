// The waits a test shortens through the environment.

#include "kovra/runtime/services/test_limits.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>

namespace kovra::runtime::services {
namespace {

#ifdef KOVRA_RUN_TEST_TIMING
const char* variable_name(TestLimits variable) {
  return variable == TestLimits::mcp ? "KOVRA_MCP_TEST_LIMITS" : "KOVRA_RUN_TEST_LIMITS";
}

// The milliseconds of one "name=N" item when it names `name` and N is a positive whole number.
std::optional<std::chrono::milliseconds> item_limit(std::string_view item, std::string_view name) {
  const auto equals = item.find('=');
  if (equals == std::string_view::npos || item.substr(0, equals) != name) return std::nullopt;
  const auto text = item.substr(equals + 1);
  long long millis = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), millis);
  // The number must fill the rest of the item: "name=50" gives 50 ms, while "name=50ms", "name=0"
  // and a value too large for the type are ignored.
  if (error != std::errc() || end != text.data() + text.size() || millis <= 0) return std::nullopt;
  return std::chrono::milliseconds(millis);
}
#endif

}  // namespace

// Can only shorten a wait. An unset variable, or one without a usable item for `name`, leaves the
// standard.
std::chrono::milliseconds test_limit(TestLimits variable, std::string_view name, std::chrono::milliseconds standard) {
#ifdef KOVRA_RUN_TEST_TIMING
  const char* setting = std::getenv(variable_name(variable));
  if (setting == nullptr) return standard;
  auto limit = standard;
  std::string_view rest(setting);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // The smallest matching item wins, wherever it stands: with a standard of 1000,
    // "name=500,name=200,name=5000" gives 200. Without a comma, `comma` is npos and substr takes
    // all that is left.
    if (const auto wanted = item_limit(rest.substr(0, comma), name); wanted && *wanted < limit) limit = *wanted;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return limit;
#else
  (void)variable;
  (void)name;
  return standard;
#endif
}

}  // namespace kovra::runtime::services
