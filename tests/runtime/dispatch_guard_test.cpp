// The dispatch guard of interactive steps: each thing an admission depended on, once moved,
// refuses the next step with its own code, in a fixed order.

#include <gtest/gtest.h>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/run_host/step_context.hpp"

namespace kovra::runtime::run_host {
namespace {

// Each row starts from counters that match the admission, moves one or two of them, and expects a
// refusal with its own code or no refusal at all. Where two move at once, the expected code shows
// which check comes first: task before steering, remote before skill, skill before browser.
TEST(DispatchGuard, TheFirstThingThatMovedRefusesTheStep) {
  DispatchAdmission admitted;
  admitted.task_generation = 5;
  admitted.remote_generation = 2;
  admitted.skill_generation = 1;
  admitted.capability_generation = 3;
  admitted.steering_generation = 7;
  // The fifth value is the desktop counter. It is 9 against the admitted capability 3, so these
  // values pass a browser step but refuse a desktop one.
  const LiveGenerations same{5, 2, 1, 3, 9, 7};  // the desktop's switch moved, not the browser's
  struct Case {
    const char* name;
    bool remote_bound;
    bool desktop;
    LiveGenerations live;
    std::string code;  // "" when the step may go
    std::string_view sentence;
  };
  // Changes a copy, so no row alters the baseline of the rows after it.
  auto moved = [&same](auto change) {
    LiveGenerations live = same;
    change(live);
    return live;
  };
  // Counters are compared for difference, not for the state of a switch: two browser changes take
  // 3 to 5 and still refuse. A moved remote counter matters only when the run is bound to a
  // remote.
  const std::vector<Case> cases = {
      {"nothing moved", false, false, same, "", ""},
      {"the task's rows", true, false, moved([](auto& l) { ++l.task; ++l.steering; }), "task_configuration_changed",
       "Task state changed before dispatch."},
      {"the remote scope of a remote run", true, false, moved([](auto& l) { ++l.remote; ++l.skill; }),
       "remote_authority_changed", "Remote authority changed before dispatch."},
      {"the remote scope of the app's own run", false, false, moved([](auto& l) { ++l.remote; }), "", ""},
      {"skill access", false, false, moved([](auto& l) { ++l.skill; ++l.browser; }), "skill_authority_changed",
       "Skill authority changed before dispatch."},
      {"the browser switch, even if set back", false, false, moved([](auto& l) { l.browser += 2; }),
       "capability_changed", "Device capability changed before dispatch."},
      {"the desktop switch of a desktop action", false, true, same, "capability_changed",
       "Device capability changed before dispatch."},
      {"steering input", false, false, moved([](auto& l) { ++l.steering; }), "task_steering_pending",
       "New task input must be processed before dispatch."},
  };
  for (const auto& c : cases) {
    DispatchAdmission admission = admitted;
    admission.remote_bound = c.remote_bound;
    admission.desktop = c.desktop;
    const auto refusal = dispatch_guard(admission, c.live);
    if (c.code.empty()) {
      EXPECT_FALSE(refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(refusal) << c.name;
    // The guard returns a general error; the code and reason are read back from it.
    const auto rejected = agent_core::invocation::RejectedBeforeDispatch::from(*refusal);
    ASSERT_TRUE(rejected) << c.name;
    EXPECT_EQ(rejected->code, c.code) << c.name;
    EXPECT_EQ(rejected->reason, c.sentence) << c.name;
  }
}

// Before any admission, and once the task is cancelled, the observation after a batch is refused
// without the store being asked.
TEST(DispatchGuard, TheObservationAfterABatchNeedsALiveAdmission) {
  async::CancellationToken cancelled;
  cancelled.cancel();
  struct Case {
    const char* name;
    async::CancellationToken token;
    std::string message;
  };
  // Neither context was admitted, so the second row also shows that cancellation is reported ahead
  // of the missing admission.
  const std::vector<Case> cases = {
      {"never admitted", async::CancellationToken(), "Unable to commit invocation evidence"},
      {"cancelled", cancelled, "cancelled_before_observation"},
  };
  for (const auto& c : cases) {
    // The first argument is null, so both refusals must return before anything is read through it.
    StepContext steps(nullptr, store::invocations::Ids{"c", "r", "i"}, json::Value(nullptr), 1, c.token, true, false);
    async::Runtime runtime;
    auto refused = runtime.block_on(steps.before_observation("i"));
    runtime.join();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace kovra::runtime::run_host
