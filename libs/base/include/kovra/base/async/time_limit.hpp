#pragma once
// Waiting for work within a time limit. The work runs as a task of its own, so past the limit the
// caller goes on and the work is left to end by itself (it must own its state).

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/async/wait.hpp"
#include "kovra/base/result.hpp"

namespace kovra::async {

// The work's result when it ended within `limit` on `clock`; none otherwise. An exception that
// ends the work becomes the failure "wait_failed".
template <class T>
Task<std::optional<Result<T>>> within(std::shared_ptr<const Clock> clock, Duration limit, Task<Result<T>> work) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto running = spawn(executor, std::move(work));
  {
    detail::SleepSource timer(*clock, after(clock->now(), limit));
    detail::Wait wait;
    wait.arm(running.source());
    wait.arm(timer);
    co_await wait.fired();
  }
  if (!running.finished()) co_return std::nullopt;
  auto joined = co_await running.join();
  if (!joined.ok()) {
    co_return std::optional<Result<T>>(Error::coded("wait_failed", "Wait ended unexpectedly: " + joined.what()));
  }
  co_return std::optional<Result<T>>(std::move(joined).value());
}

}  // namespace kovra::async
