// The desktop batch in progress is ended by a stop of its own run only.

#include "kovra/runtime/services/native_operation.hpp"

#include <gtest/gtest.h>

namespace kovra::runtime::services {
namespace {

TEST(NativeOperation, AStopEndsOnlyItsOwnRunsBatch) {
  NativeOperation slot;
  EXPECT_FALSE(slot.cancel("r1"));  // nothing in progress

  async::CancellationToken run;
  {
    NativeOperation::Running batch(slot, run, "r1");
    EXPECT_FALSE(slot.cancel("r2"));
    EXPECT_FALSE(batch.token().is_cancelled());
    EXPECT_TRUE(slot.cancel("r1"));
    EXPECT_TRUE(batch.token().is_cancelled());
    EXPECT_FALSE(run.is_cancelled());  // the run's own token is the stop's to cancel
    EXPECT_FALSE(slot.cancel("r1"));  // taken out of the slot
  }
  {
    NativeOperation::Running batch(slot, run, "r1");
    run.cancel();
    EXPECT_TRUE(batch.token().is_cancelled());  // the run's token reaches the batch as well
  }
  EXPECT_FALSE(slot.cancel("r1"));  // a finished batch leaves nothing behind
}

}  // namespace
}  // namespace kovra::runtime::services
