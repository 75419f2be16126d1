// What wakes a run waiting for its inputs (an approval's answer, a reply, its stop): what is queued
// for that run and its stop request, never another run's inputs nor an input being taken; the stop
// watch only by the stop; a watch of two runs by what either receives.

#include <gtest/gtest.h>

#include <functional>

#include "kovra/runtime/store/queued_inputs.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using testing::JournalFixture;

// Whether the watch was woken by now: a cancelled token loses to a signal that came already.
bool woken(JournalFixture& fx, ports::InputWatch& watch) {
  async::CancellationToken now;
  now.cancel();
  return fx.run(watch.changed(now));
}

TEST(JournalInputWatch, WakesOnlyForWhatItsRunReceives) {
  using Write = std::function<void(JournalFixture&, const std::string& own, const std::string& other)>;
  const auto queue = [](JournalFixture& fx, const std::string& run, const std::string& id) {
    ports::QueuedInput input{run, id, "approval", json::parse(R"({"invocation":"i1","approved":true})").value()};
    ASSERT_TRUE(fx.run(fx.journal->queue_input(input)));
  };
  const auto stop = [](JournalFixture& fx, const std::string& run) {
    auto guard = lock_for_test(*fx.db->store);
    ASSERT_TRUE(store::run_recovery::request_stop(guard.connection(), run));
  };
  struct Case {
    std::string name;
    Write write;
    bool wakes_inputs;
    bool wakes_stop;
    bool wakes_both;
  };
  const std::vector<Case> cases = {
      {"an input queued for the run", [&](auto& fx, auto& own, auto&) { queue(fx, own, "a1"); }, true, false, true},
      {"its stop requested", [&](auto& fx, auto& own, auto&) { stop(fx, own); }, true, true, true},
      {"an input queued for another run", [&](auto& fx, auto&, auto& other) { queue(fx, other, "b1"); }, false, false,
       true},
      {"another run's stop", [&](auto& fx, auto&, auto& other) { stop(fx, other); }, false, false, true},
      {"nothing", [](auto&, auto&, auto&) {}, false, false, false},
  };
  for (const auto& c : cases) {
    JournalFixture fx;
    const std::string own = fx.start("req-1").run_id;
    const std::string other = fx.start("req-2").run_id;
    auto inputs = fx.journal->watch_inputs(std::vector<std::string>{own}, nullptr, {});
    auto stops = fx.journal->watch_stop(own, nullptr, {});
    auto both = fx.journal->watch_inputs(std::vector<std::string>{own, other}, nullptr, {});
    ASSERT_TRUE(inputs->wakes_on_change()) << c.name;
    c.write(fx, own, other);
    EXPECT_EQ(woken(fx, *inputs), c.wakes_inputs) << c.name;
    EXPECT_EQ(woken(fx, *stops), c.wakes_stop) << c.name;
    EXPECT_EQ(woken(fx, *both), c.wakes_both) << c.name;
  }
}

TEST(JournalInputWatch, TakingAnInputWakesNobody) {
  JournalFixture fx;
  const std::string run = fx.start("req-1").run_id;
  ports::QueuedInput input{run, "a1", "approval", json::parse(R"({"invocation":"i1","approved":true})").value()};
  ASSERT_TRUE(fx.run(fx.journal->queue_input(input)));
  auto watch = fx.journal->watch_inputs(std::vector<std::string>{run}, nullptr, {});
  auto taken = fx.run(fx.journal->take_queued_inputs(run, "approval"));
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_FALSE(woken(fx, *watch));
  // A watch made before a look still sees an input queued after it.
  auto next = fx.journal->watch_inputs(std::vector<std::string>{run}, nullptr, {});
  ports::QueuedInput again{run, "a2", "approval", json::parse(R"({"invocation":"i2","approved":false})").value()};
  ASSERT_TRUE(fx.run(fx.journal->queue_input(again)));
  EXPECT_TRUE(woken(fx, *next));
}

}  // namespace
}  // namespace kovra::runtime::journal
