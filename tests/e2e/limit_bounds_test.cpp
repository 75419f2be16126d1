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

// Every limit a test may check, with every lateness its clock may start with (some tests measure
// it as they run): the check either refuses the limit itself as too short to tell apart, or passes
// the limit's own wait and fails one twice as long, or 3.99 times. The sweep covers each limit of
// the end-to-end tests by what they are (up to two minutes, early by up to the whole limit)
// instead of a list of them that a new limit would miss.
TEST(LimitBounds, ALimitTwiceAsLongFailsForEveryLimitUpToTwoMinutes) {
  using std::chrono::milliseconds;
  std::size_t told_apart = 0;
  std::size_t refused = 0;
  // Every millisecond where the room changes its form (the least room and a busy machine's room lie
  // within the first seconds), coarser past them.
  const auto step = [](milliseconds limit) {
    return limit < 4s ? milliseconds(1) : limit < 10s ? milliseconds(10) : milliseconds(97);
  };
  for (milliseconds limit{1}; limit <= 120s; limit += step(limit)) {
    const milliseconds earlies[] = {0ms, 1ms, 10ms, 100ms, 250ms, 500ms, 1000ms, 2000ms, limit / 2, limit - 1000ms,
                                    limit - 1ms};
    for (const auto early : earlies) {
      if (early < 0ms || early >= limit) continue;
      if (limit_room(limit, early) < kLeastRoom) {
        // A limit it cannot tell from twice itself fails whatever the wait.
        if (ended_by_limit(limit - early, limit, early)) {
          ADD_FAILURE() << limit.count() << " ms, " << early.count() << " ms early: passed a limit too short to check";
          return;
        }
        ++refused;
        continue;
      }
      const bool passes = ended_by_limit(limit - early, limit, early);
      const bool twice = ended_by_limit(2 * limit - early, limit, early);
      const bool much_longer = ended_by_limit(399 * limit / 100 - early, limit, early);
      if (!passes || twice || much_longer) {
        ADD_FAILURE() << limit.count() << " ms, " << early.count() << " ms early: its own wait "
                      << (passes ? "passes" : "fails") << ", twice as long " << (twice ? "passes" : "fails")
                      << ", 3.99 times " << (much_longer ? "passes" : "fails");
        return;
      }
      ++told_apart;
    }
  }
  // The limits of the tests lie on both sides of the least room.
  EXPECT_GT(told_apart, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace kovra::e2e
