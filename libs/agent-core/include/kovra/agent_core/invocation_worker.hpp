#pragma once
// A call's clock of working time and the supervision of its worker.
//
// Every tool call runs against the `timeout_ms` of its definition, but time spent waiting for the
// person (an approval, a permission review) does not count: whoever waits pauses the call's clock.
// A worker that is told to stop (its run was cancelled, its deadline passed) gets 250 ms to confirm;
// after that it is abandoned and its outcome is unknown. The clock travels explicitly with the call
// (ports::ExecuteContext), never through a thread-local, next to the gate through which the worker's
// own writes pass: once the worker is abandoned the gate is closed, so nothing it writes lands after
// the call ended.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/call_clock.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/supervise.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::invocation {

// How long a worker told to stop may take to deliver its result.
inline constexpr async::Duration kStopGrace = std::chrono::milliseconds(250);

using CallClock = async::CallClock;
using Resume = async::Resume;

// A fresh clock for a call starting now, with the stop grace of every tool call.
std::shared_ptr<CallClock> start_clock(std::shared_ptr<const async::Clock> time, async::Duration budget);

// The budget of a definition's `timeout_ms`. The value comes from outside (a host's or a server's
// tool, where 2^64-1 may mean "no time-out"), so it saturates: a time-out too long for the clock's
// representation is a budget that never runs out, never an overflow into the past.
inline async::Duration budget_of(const agent_types::ToolDefinition& definition) {
  constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(CallClock::unlimited);
  if (definition.timeout_ms >= static_cast<std::uint64_t>(longest.count())) return CallClock::unlimited;
  return std::chrono::milliseconds(static_cast<std::int64_t>(definition.timeout_ms));
}

// Awaits `future` with `clock` (when given) paused meanwhile. Nothing when `token` is cancelled
// first: cancellation is looked at before the future's end, the pause closes at once, and the
// future is left to finish on its own task (it must own its state). The future runs as a task of its
// own, so an exception that ends it becomes the failure "wait_failed" here instead of crossing into
// the caller.
template <class T>
async::Task<std::optional<Result<T>>> paused(async::CancellationToken token, std::shared_ptr<async::CallClock> clock,
                                             async::Task<Result<T>> future);

// Supervises the worker of one call: its result, or WorkerUnconfirmed "tool_cancel_unconfirmed"
// (the call's token fired) or "tool_deadline_exceeded" (the clock's working time ran out) when it
// did not deliver within the grace after being told to stop. `worker_control` holds the child of
// `call_token` and the gate handed to the worker; the token is cancelled, and the gate closed, only
// here.
async::Task<Result<ToolResult>> run_worker(async::CancellationToken call_token, async::WorkerControl worker_control,
                                           std::shared_ptr<CallClock> clock, async::Task<Result<ToolResult>> worker);

// What becomes of a call whose worker was given up on, once that worker has ended after all: its
// receipt stays the unconfirmed one it was recorded with, but what the call held against other
// calls only waited for the worker, and the worker's own result says what it left behind. Started
// as a task of its own, once, with that result; never when the worker ended in an error, whose
// outcome is as unknown as before.
using AfterAbandoned = std::function<async::Task<void>(ToolResult)>;

// Starts `tool`'s execution of `invocation` under a fresh clock whose budget is the definition's
// `timeout_ms`, with a child of `run_token`, and supervises it with run_worker. `time` is the
// monotonic time source (a manual one in tests). `holds` (resource holds, for one) is kept by the
// worker's task until the worker ends, also when the worker is given up on before that.
// `after_abandoned`, when given, runs once a worker given up on has ended.
async::Task<Result<ToolResult>> execute_under_deadline(std::shared_ptr<ports::Tool> tool,
                                                       agent_types::Invocation invocation,
                                                       async::CancellationToken run_token,
                                                       std::shared_ptr<const async::Clock> time,
                                                       std::shared_ptr<const void> holds = nullptr,
                                                       AfterAbandoned after_abandoned = {});
// The same with a working time of `budget` instead of the definition's (a call whose caller has a
// deadline of its own that comes sooner).
async::Task<Result<ToolResult>> execute_within(std::shared_ptr<ports::Tool> tool, agent_types::Invocation invocation,
                                               async::CancellationToken run_token,
                                               std::shared_ptr<const async::Clock> time, async::Duration budget,
                                               AfterAbandoned after_abandoned = {});

// ---- implementation ----

template <class T>
async::Task<std::optional<Result<T>>> paused(async::CancellationToken token, std::shared_ptr<async::CallClock> clock,
                                             async::Task<Result<T>> future) {
  if (token.is_cancelled()) co_return std::nullopt;
  std::optional<Resume> pause;
  if (clock) pause.emplace(clock->wait());
  auto executor = co_await boost::asio::this_coro::executor;
  auto handle = async::spawn(executor, std::move(future));
  auto joined = co_await handle.join(token);
  pause.reset();
  if (!joined) co_return std::nullopt;
  if (!joined->ok()) {
    co_return std::optional<Result<T>>(Error::coded("wait_failed", "Wait ended unexpectedly: " + joined->what()));
  }
  co_return std::optional<Result<T>>(std::move(*joined).value());
}

}  // namespace kovra::agent_core::invocation
