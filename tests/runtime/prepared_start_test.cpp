// The reports run start: the wake deferred while an update installs, and the update permit held
// until the launched run is over rather than until it was asked to stop.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/session/prepared_start.hpp"
#include "kovra/runtime/session/runs.hpp"

namespace kovra::runtime::session {
namespace {

TEST(PreparedStart, WaitsForTheRunToBeOverNotForItsStop) {
  // One task thread: every resumption is posted in order, so "not yet" is decided without timing.
  async::Runtime runtime{async::RuntimeOptions{1, 1}};
  auto services = std::make_shared<services::RuntimeServices>();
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

}  // namespace
}  // namespace kovra::runtime::session
