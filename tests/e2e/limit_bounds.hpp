#pragma once
// The wall-clock check of a wait that only one of the program's limits ends (a query that never
// finishes, a vault that never answers, a check that never returns): the wait took the limit, and
// at most a few seconds more. A busy two-core machine running a sanitized build adds seconds to a
// wait, not multiples of it, so the room past the limit is a sum, not a factor: a limit set twice
// as long as it should be fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace kovra::e2e {

// What a busy machine may add to such a wait: the program's own work before its limit starts and
// after it ends, and the test's reading of the end.
inline constexpr std::chrono::milliseconds kBusyRoom{3000};

// The least room a wait is checked with. Past a limit shorter than kBusyRoom the room is the
// limit itself (less what the test's clock may start late), or one twice as long would pass; a
// limit that leaves less than this is lengthened through the program's test limits instead.
inline constexpr std::chrono::milliseconds kLeastRoom{1000};

// The room past `limit` that a wait measured up to `early` short is given.
constexpr std::chrono::milliseconds limit_room(std::chrono::milliseconds limit, std::chrono::milliseconds early) {
  return std::min(kBusyRoom, limit - early);
}

// Whether `waited` is the wait that `limit` ends: no shorter than `limit` less `early` (what the
// test's own clock may have started after the program's), and shorter than the limit and its room.
inline ::testing::AssertionResult ended_by_limit(std::chrono::steady_clock::duration waited,
                                                 std::chrono::milliseconds limit,
                                                 std::chrono::milliseconds early = std::chrono::milliseconds(0)) {
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  const auto room = limit_room(limit, early);
  if (room < kLeastRoom) {
    return ::testing::AssertionFailure() << "a " << limit.count() << " ms limit leaves " << room.count()
                                         << " ms of room, too little to tell it from one twice as long on a busy "
                                            "machine: lengthen it through the program's test limits";
  }
  if (waited < limit - early) {
    return ::testing::AssertionFailure() << "ended after " << took << " ms, before its " << limit.count()
                                         << " ms limit";
  }
  if (waited >= limit + room) {
    return ::testing::AssertionFailure() << "ended after " << took << " ms, past its " << limit.count()
                                         << " ms limit and the " << room.count() << " ms a busy machine may add";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kovra::e2e
