// The live-status list that queries paste into `status IN …` against the run statuses themselves:
// a status added to one and not the other would make runs invisible to some "is it still going"
// checks and not to others.

#include <gtest/gtest.h>

#include <string>

#include "kovra/runtime/store/run_status.hpp"

namespace kovra::runtime::store {
namespace {

TEST(RunStatusList, HoldsExactlyTheStatusesThatHaveNotEnded) {
  const std::string list(kLiveRunStatuses);
  // Every enumerator, the last one being `interrupted`.
  for (int n = 0; n <= static_cast<int>(RunStatus::interrupted); ++n) {
    const auto status = static_cast<RunStatus>(n);
    const std::string text(run_status_text(status));
    const bool listed = list.find("'" + text + "'") != std::string::npos;
    EXPECT_EQ(listed, !run_ended(status)) << text;
  }
}

}  // namespace
}  // namespace kovra::runtime::store
