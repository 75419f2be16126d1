// The waits a test shortens through the environment: only well-formed, positive and shorter items
// of the named wait count, and the shortest of them wins.

#include <gtest/gtest.h>

#include <cstdlib>

#include "kovra/runtime/services/test_limits.hpp"

namespace kovra::runtime::services {
namespace {

constexpr const char* kVariable = "KOVRA_RUN_TEST_LIMITS";

TEST(TestLimits, OnlyShorterWellFormedItemsOfTheNamedWaitCount) {
  struct Case {
    const char* setting;  // none: the variable is not set
    long long expected_ms;
  };
  const Case cases[] = {
      {nullptr, 1000},
      {"", 1000},
      {"wait_ms=200", 200},
      {"other_ms=5,wait_ms=300", 300},
      {"other_ms=5", 1000},
      {"await_ms=5,wait_ms_x=5", 1000},
      {"wait_ms=5000", 1000},
      {"wait_ms=0", 1000},
      {"wait_ms=-3", 1000},
      {"wait_ms=12x", 1000},
      {"wait_ms=", 1000},
      {"wait_ms", 1000},
      {"wait_ms=99999999999999999999", 1000},
      {"wait_ms=400,wait_ms=100,wait_ms=300", 100},
      {",,wait_ms=250,", 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting == nullptr ? "(unset)" : c.setting);
    if (c.setting == nullptr) {
      ::unsetenv(kVariable);
    } else {
      ::setenv(kVariable, c.setting, 1);
    }
    EXPECT_EQ(test_limit(TestLimits::run, "wait_ms", std::chrono::milliseconds(1000)).count(), c.expected_ms);
  }
  ::unsetenv(kVariable);
}

}  // namespace
}  // namespace kovra::runtime::services
