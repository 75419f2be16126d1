// The back-off of a Studio core that keeps dying: the first failure of a run starts again at once,
// later ones wait twice as long each time up to a minute, and a core that lived long enough, a
// failure long after the last, or a replacement of what the core runs on begins a new run.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/studios/core_restarts.hpp"

namespace kovra::runtime::studios {
namespace {

using namespace std::chrono_literals;
using Clock = CoreRestarts::Clock;

struct Step {
  enum Kind { started, ended, failed, forgotten } kind;
  Clock::duration at;
};

TEST(CoreRestarts, OnlyACoreThatKeepsDyingWaitsAndTheWaitDoublesToAMinute) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Clock::duration asked_at;
    Clock::duration wait;
  };
  const std::vector<Case> cases = {
      {"never seen", {}, 0s, 0s},
      {"one death soon after the start", {{Step::started, 0s}, {Step::ended, 5s}}, 5s, 0s},
      {"two deaths soon after their starts",
       {{Step::started, 0s}, {Step::ended, 1s}, {Step::started, 1s}, {Step::ended, 2s}},
       2500ms,
       500ms},
      {"the wait is over", {{Step::failed, 0s}, {Step::failed, 1s}}, 2s, 0s},
      {"four failed starts", {{Step::failed, 0s}, {Step::failed, 0s}, {Step::failed, 0s}, {Step::failed, 0s}}, 0s, 4s},
      {"twenty failed starts", std::vector<Step>(20, Step{Step::failed, 0s}), 0s, 60s},
      {"a core that lived half a minute",
       {{Step::failed, 0s}, {Step::failed, 0s}, {Step::failed, 0s}, {Step::started, 10s}, {Step::ended, 40s}},
       40s,
       0s},
      {"a core that died a little sooner",
       {{Step::failed, 0s}, {Step::failed, 0s}, {Step::failed, 0s}, {Step::started, 10s}, {Step::ended, 39s}},
       39s,
       4s},
      {"a failure long after the one before", {{Step::failed, 0s}, {Step::failed, 1s}, {Step::failed, 302s}}, 302s, 0s},
      {"a replacement in between",
       {{Step::failed, 0s}, {Step::failed, 0s}, {Step::forgotten, 0s}, {Step::failed, 0s}},
       0s,
       0s},
  };
  const auto origin = Clock::now();
  for (const auto& c : cases) {
    CoreRestarts restarts;
    const std::string id = "i1";
    for (const auto& step : c.steps) {
      const auto at = origin + step.at;
      switch (step.kind) {
        case Step::started: restarts.started(id, at); break;
        case Step::ended: restarts.ended(id, at); break;
        case Step::failed: restarts.failed(id, at); break;
        case Step::forgotten: restarts.forget(id); break;
      }
    }
    EXPECT_EQ(restarts.wait(id, origin + c.asked_at), c.wait) << c.name;
    EXPECT_EQ(restarts.wait("i2", origin + c.asked_at), Clock::duration::zero()) << c.name;
  }
}

}  // namespace
}  // namespace kovra::runtime::studios
