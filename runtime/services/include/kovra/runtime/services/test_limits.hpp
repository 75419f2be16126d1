#pragma once
// The runtime's long waits that a test may shorten through the environment, so that a test of a
// wait that runs out takes seconds, not minutes. A variable holds "name_ms=N" items separated by
// commas. A value can only shorten a wait, so a variable cannot keep a call, a listener or a run
// alive longer than it would be without it.

#include <chrono>
#include <string_view>

namespace kovra::runtime::services {

// `standard`, or the shortest positive "`name`=N" milliseconds of `variable` below it. Unknown
// names, bad numbers and longer waits are ignored, as is a variable that is not set.
std::chrono::milliseconds test_limit(const char* variable, std::string_view name, std::chrono::milliseconds standard);

}  // namespace kovra::runtime::services
