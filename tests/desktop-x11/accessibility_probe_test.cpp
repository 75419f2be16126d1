// The runtime's accessibility probe in a session whose accessibility bus answers: trusted.

#include <gtest/gtest.h>

#include "desktop_session.hpp"

namespace kovra::desktop_testing {
namespace {

TEST(AccessibilityProbe, TrustedWhereTheAccessibilityBusAnswers) {
  Child probe({KOVRA_RUNTIME_PROGRAM, "--accessibility-probe"});
  EXPECT_EQ(probe.line(), std::string(R"({"accessibility_trusted":true})"));
  EXPECT_EQ(probe.wait(), 0);
}

}  // namespace
}  // namespace kovra::desktop_testing
