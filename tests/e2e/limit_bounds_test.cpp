// The check of a wait only a limit ends, fed the durations a wait could take: a limit twice as
// long fails for every limit the tests check, and a busy machine's seconds pass.

#include "e2e/limit_bounds.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kovra::e2e {
namespace {

using namespace std::chrono_literals;

TEST(LimitBounds, AWaitEndsWithinItsLimitAndABusyMachinesSeconds) {
  struct Case {
    const char* what;
    std::chrono::milliseconds waited;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds early;
    std::string failure;  // a part of the failure's text; none for a wait that passes
  };
  const std::vector<Case> cases = {
      {"the limit itself", 3000ms, 3s, 0ms, ""},
      {"a busy machine's seconds past it", 5999ms, 3s, 0ms, ""},
      {"a limit twice as long", 6000ms, 3s, 0ms, "past its 3000 ms limit and the 3000 ms"},
      {"a limit 3.99 times as long", 11970ms, 3s, 0ms, "past its 3000 ms limit"},
      {"a long limit and a busy machine's second", 31s, 30s, 0ms, ""},
      {"a long limit 10 % too long: the room does not grow with it", 33s, 30s, 0ms,
       "past its 30000 ms limit and the 3000 ms"},
      {"a limit that fires at half its time", 1500ms, 3s, 0ms, "before its 3000 ms limit"},
      {"a wait the test's clock started late on", 1450ms, 1500ms, 100ms, ""},
      {"a short limit's end, later by all its room", 2899ms, 1500ms, 100ms, ""},
      {"a short limit twice as long, the test's clock started late", 2900ms, 1500ms, 100ms,
       "past its 1500 ms limit and the 1400 ms"},
      {"earlier than the clock's lateness allows", 1399ms, 1500ms, 100ms, "before its 1500 ms limit"},
      {"a limit too short to tell from twice it", 800ms, 800ms, 0ms, "lengthen it"},
      {"a limit the clock's lateness leaves too short", 1050ms, 1050ms, 100ms, "lengthen it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto checked = ended_by_limit(c.waited, c.limit, c.early);
    if (c.failure.empty()) {
      EXPECT_TRUE(checked);
    } else {
      EXPECT_FALSE(checked);
      EXPECT_THAT(checked.message(), ::testing::HasSubstr(c.failure));
    }
  }
}

// The limits the end-to-end tests check, with how late each test's clock may start: the limit's
// wait passes, and one twice as long, or 3.99 times, fails.
TEST(LimitBounds, ALimitTwiceAsLongFailsForEveryLimitTheTestsCheck) {
  struct Checked {
    std::chrono::milliseconds limit;
    std::chrono::milliseconds early;
  };
  const std::vector<Checked> limits = {{1500ms, 100ms}, {1900ms, 0ms}, {2s, 0ms}, {3s, 0ms},
                                       {3s, 100ms},     {5s, 0ms},     {5s, 100ms}, {30s, 0ms}};
  for (const auto& [limit, early] : limits) {
    SCOPED_TRACE(std::to_string(limit.count()) + " ms, " + std::to_string(early.count()) + " ms early");
    EXPECT_TRUE(ended_by_limit(limit - early, limit, early));
    EXPECT_FALSE(ended_by_limit(2 * limit - early, limit, early));
    EXPECT_FALSE(ended_by_limit(399 * limit / 100 - early, limit, early));
  }
}

}  // namespace
}  // namespace kovra::e2e
