// The reports run start: the wake deferred while an update installs, and the update permit held
// until the launched run is over rather than until it was asked to stop.

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/program/services_assembly.hpp"
#include "kovra/runtime/session/prepared_start.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::session {
namespace {

TEST(PreparedStart, WaitsForTheRunToBeOverNotForItsStop) {
  // One task thread: every resumption is posted in order, so "not yet" is decided without timing.
  async::Runtime runtime{async::RuntimeOptions{1, 1}};
  auto services = program::assemble_services({{}, {}, runtime.executor(), nullptr});
  auto entry = register_run(services->run_control.active_runs, "run-1", "conv-1");
  ASSERT_TRUE(entry);
  const auto body = [](std::shared_ptr<services::RuntimeServices> shared,
                       services::ActiveRun run) -> async::Task<std::pair<bool, bool>> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto waiter = async::spawn(executor, wait_run_finished(shared, "run-1"));
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    run.cancellation.cancel();  // the person stopped the run; its driver still settles it
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    const bool ended_on_stop = waiter.finished();
    run.finished.cancel();  // the driver's last step
    auto joined = waiter.join();
    co_await std::move(joined);
    co_return std::make_pair(ended_on_stop, true);
  };
  const auto [ended_on_stop, ended] = runtime.block_on(body(services, *entry));
  EXPECT_FALSE(ended_on_stop);
  EXPECT_TRUE(ended);
}

TEST(PreparedStart, WakeDeferredOncePerSessionWhileInstalling) {
  services::UpdateGate gate;
  EXPECT_FALSE(defer_wake(gate, "s1"));  // nothing installing: the caller starts now
  gate.installing.store(true);
  EXPECT_TRUE(defer_wake(gate, "s1"));
  EXPECT_TRUE(defer_wake(gate, "s1"));
  EXPECT_TRUE(defer_wake(gate, "s2"));
  EXPECT_EQ(gate.deferred_run_starts, (std::vector<std::string>{"s1", "s2"}));
}

TEST(PreparedStart, StartsNothingWhenDeferredIdleOrBusy) {
  store::testing::TempDir dir;
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  auto services = program::assemble_services(
      {{}, runtime.blocking_executor(), runtime.executor(),
       std::make_shared<store::Store>(store::testing::open_state(dir / "state.sqlite"))});
  auto subsystems = program::assemble_subsystems(services, runtime.executor());

  // An update is installing: the wake is recorded for later.
  services->run_control.update_gate.installing.store(true);
  ASSERT_TRUE(runtime.block_on(start_prepared_run("conv-1", services, subsystems)));
  EXPECT_EQ(services->run_control.update_gate.deferred_run_starts, std::vector<std::string>{"conv-1"});
  services->run_control.update_gate.installing.store(false);

  // A conversation without runs has nothing to wake.
  ASSERT_TRUE(runtime.block_on(start_prepared_run("conv-1", services, subsystems)));
  EXPECT_TRUE(services->run_control.active_runs.runs.empty());

  // A conversation with a run at work gets no second one beside it.
  store::StartedRun started;
  {
    auto guard = lock_for_test(*services->store);
    store::RunOptions options;
    options.settings.model = "m1";
    options.settings.context_window = 128000;
    options.permissions = json::parse(R"({"version":3,"revision":1,"mode":"supervised"})").value();
    started = store::start_run(guard, std::nullopt, "req-1", "fp", "Plan the trip", options, {}).value();
  }
  ASSERT_TRUE(register_run(services->run_control.active_runs, started.run_id, started.conversation_id));
  auto busy = runtime.block_on(start_prepared_run(started.conversation_id, services, subsystems));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, kConversationBusy);
  EXPECT_EQ(services->run_control.active_runs.runs.size(), 1u);
}

TEST(PreparedStart, LaunchesTheReportsRunOnceAndHoldsThePermitUntilItsEnd) {
  store::testing::TempDir dir;
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  auto services = program::assemble_services(
      {{}, runtime.blocking_executor(), runtime.executor(),
       std::make_shared<store::Store>(store::testing::open_state(dir / "state.sqlite"))});
  auto subsystems = program::assemble_subsystems(services, runtime.executor());
  store::StartedRun first;
  {
    auto guard = lock_for_test(*services->store);
    store::RunOptions options;
    options.settings.model = "m1";
    options.settings.context_window = 128000;
    options.permissions = json::parse(R"({"version":3,"revision":1,"mode":"supervised"})").value();
    first = store::start_run(guard, std::nullopt, "req-1", "fp", "Plan the trip", options, {}).value();
    ASSERT_TRUE(store::finish_run(guard, first.run_id, "completed"));
  }
  // No key is stored, so the reports run fails at its first model call and is settled.
  ASSERT_TRUE(runtime.block_on(start_prepared_run(first.conversation_id, services, subsystems)));
  EXPECT_TRUE(services->run_control.active_runs.runs.empty());
  EXPECT_TRUE(services->run_control.update_gate.try_exclusive());  // the permit was given back
  {
    auto guard = lock_for_test(*services->store);
    const auto runs = store::testing::rows_of(
        guard.connection(), "SELECT id FROM runs WHERE conversation_id='" + first.conversation_id + "' AND id<>'" +
                                first.run_id + "'");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(store::testing::rows_of(guard.connection(),
                                      "SELECT count(*) FROM runtime_events WHERE kind='run.started' AND run_id='" +
                                          runs.front() + "'"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(store::testing::rows_of(guard.connection(), "SELECT status FROM runs WHERE id='" + runs.front() + "'"),
              std::vector<std::string>{"failed"});
  }
  runtime.join();  // the title request after the run
}

}  // namespace
}  // namespace kovra::runtime::session
