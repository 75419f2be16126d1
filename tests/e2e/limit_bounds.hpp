#pragma once
// The wall-clock check of a wait that only one of the program's limits ends (a query that never
// finishes, a vault that never answers, a check that never returns): the wait took the limit, and
// less than a few times it. A busy two-core machine adds seconds to a wait, not multiples of it,
// while a limit set ten times too long fails.

#include <gtest/gtest.h>

#include <chrono>

namespace kovra::e2e {

// How many times its limit such a wait may take.
inline constexpr int kLimitRoom = 4;

// Whether `waited` is the wait that `limit` ends: no shorter than `limit` less `early` (what the
// test's own clock may have started after the program's), and shorter than kLimitRoom times it.
inline ::testing::AssertionResult ended_by_limit(std::chrono::steady_clock::duration waited,
                                                 std::chrono::milliseconds limit,
                                                 std::chrono::milliseconds early = std::chrono::milliseconds(0)) {
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  if (waited < limit - early) {
    return ::testing::AssertionFailure() << "ended after " << took << " ms, before its " << limit.count()
                                         << " ms limit";
  }
  if (waited >= kLimitRoom * limit) {
    return ::testing::AssertionFailure() << "ended after " << took << " ms, past " << kLimitRoom << " times its "
                                         << limit.count() << " ms limit";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kovra::e2e
