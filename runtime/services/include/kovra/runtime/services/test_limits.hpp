#pragma once
// The runtime's long waits that a test may shorten through the environment, so that a test of a
// wait that runs out takes seconds, not minutes. A variable holds "name_ms=N" items separated by
// commas. A value can only shorten a wait, so a variable cannot keep a call, a listener or a run
// alive longer than it would be without it. Only a test build (KOVRA_RUN_TEST_TIMING, a test hook)
// reads the environment; in a product build every wait is its standard one and the variables'
// names are not in the program.

#include <chrono>
#include <string_view>

namespace kovra::runtime::services {

// The variables: KOVRA_RUN_TEST_LIMITS for the waits of runs, sessions, the remote link and
// Studios, KOVRA_MCP_TEST_LIMITS for the MCP service's.
enum class TestLimits { run, mcp };

// `standard`, or the shortest positive "`name`=N" milliseconds of the variable below it. Unknown
// names, bad numbers and longer waits are ignored, as is a variable that is not set.
std::chrono::milliseconds test_limit(TestLimits variable, std::string_view name, std::chrono::milliseconds standard);

}  // namespace kovra::runtime::services
