// The one guard of the tests that need bubblewrap: where it cannot run they are skipped, except
// under CI, whose machine is set up to run it, so there its absence fails them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "kovra/platform/sandbox.hpp"

namespace kovra::testing {

inline bool sandbox_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace kovra::testing

// For a test's body or a fixture's SetUp: returns from it, skipped or failed, where bubblewrap
// cannot run.
#define KOVRA_SKIP_WITHOUT_SANDBOX()                                                         \
  do {                                                                                       \
    if (!::kovra::platform::Sandbox::available()) {                                          \
      if (::kovra::testing::sandbox_required()) FAIL() << "bubblewrap cannot run here";      \
      GTEST_SKIP() << "bubblewrap cannot run here";                                          \
    }                                                                                        \
  } while (false)
