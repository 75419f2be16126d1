#pragma once
// A test suite whose cases share one loopback relay: started before the suite's first case and
// stopped after its last, so a test program holds one relay at a time.

#include <gtest/gtest.h>

#include "support/test_relay.hpp"

namespace kovra::e2e {

class RelaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new kovra::testing::TestRelay(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }

  inline static kovra::testing::TestRelay* relay_ = nullptr;
};

}  // namespace kovra::e2e
