#pragma once
// Workers that the caller may stop waiting for.
//
// A coroutine cannot be dropped in the middle of an await, so a worker whose caller gives up (its
// deadline passed, its run was cancelled) keeps running until it notices. What makes that harmless:
//   - the worker runs as a task of its own (spawn) that owns its state, so nothing it touches
//     disappears under it;
//   - it gets a cancellation token, cancelled when the supervisor decides to stop, and a grace
//     period to deliver its result after that;
//   - every externally visible write it makes goes through an OutputGate pass; once the worker is
//     abandoned the gate is closed, so any later attempt is refused, and the supervisor returns
//     only after the passes already in use were given back. Nothing the worker writes lands after
//     the caller was told that the worker was abandoned.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kovra/base/async/call_clock.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/async/wait.hpp"

namespace kovra::async {

namespace detail {
class GateState;
}

class OutputGate {
 public:
  // Held around one write; while any pass is held the gate cannot finish closing. Hold it around
  // the write itself only, never around a wait for outside input.
  class Pass {
   public:
    Pass(Pass&&) noexcept = default;
    Pass& operator=(Pass&&) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

   private:
    friend class OutputGate;
    explicit Pass(std::shared_ptr<detail::GateState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::GateState> state_;
  };

  OutputGate();

  // A pass for one write, or nothing once the gate is closed (the write must then not happen).
  std::optional<Pass> enter() const;
  bool is_closed() const;
  // Refuses every later enter(); passes in use stay valid.
  void close() const;
  // close(), then waits until every pass in use has been given back.
  Task<void> close_and_drain() const;

 private:
  std::shared_ptr<detail::GateState> state_;
};

// What a supervisor does to a worker it stops waiting for: cancel its token, and on abandonment
// close its gate. The worker holds copies of both.
struct WorkerControl {
  CancellationToken token;
  OutputGate gate;
};

enum class StopReason {
  none,       // the worker finished before the supervisor decided to stop
  cancelled,  // the caller's token was cancelled
  deadline,   // the call clock's working time ran out
};

template <class T>
struct Supervised {
  StopReason stop = StopReason::none;
  // How the worker ended, when it did before the supervisor gave up on it (possibly during the
  // grace, after a stop). Empty: the worker was abandoned.
  std::optional<Joined<T>> joined;
};

// Waits for `worker` against the caller's `cancel` token and the deadline of `clock`, looking at
// them in this fixed order at every wake-up: the caller's token, the worker's end, a change of the
// clock (a pause opened or closed: the deadline is recomputed, and switched off while paused), the
// deadline (a stop only when the recomputed remaining time is exactly zero). On a stop it cancels
// control.token and gives the worker clock->grace() to end; a worker that ends in that time has its
// result returned whatever the stop reason; otherwise the worker is abandoned: control.gate is
// closed and drained, and the worker task is left to finish on its own.
template <class T>
Task<Supervised<T>> supervise(JoinHandle<T> worker, CancellationToken cancel,
                              std::shared_ptr<CallClock> clock, WorkerControl control);

// ---- implementation ----

namespace detail {

class GateState {
 public:
  bool enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void leave() noexcept {
    bool drained = false;
    {
      std::lock_guard lock(mutex_);
      drained = --active_ == 0 && closed_;
    }
    if (drained) drained_.set();
  }
  void close() noexcept {
    bool drained = false;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      drained = active_ == 0;
    }
    if (drained) drained_.set();
  }
  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  Event& drained() noexcept { return drained_; }

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t active_ = 0;
  Event drained_;
};

}  // namespace detail

template <class T>
Task<Supervised<T>> supervise(JoinHandle<T> worker, CancellationToken cancel,
                              std::shared_ptr<CallClock> clock, WorkerControl control) {
  const std::shared_ptr<const Clock>& time = clock->time();
  Supervised<T> out;
  while (out.stop == StopReason::none) {
    {
      // The deadline is computed after arming the change signal, so a pause that opens or closes
      // in between leaves its permit and wakes the wait at once.
      detail::TokenSource cancelled(cancel);
      std::optional<detail::SleepSource> deadline;
      detail::Wait wait;
      wait.arm(cancelled);
      wait.arm(worker.source());
      wait.arm(source_of(clock->changes()));
      if (const auto remaining = clock->remaining()) {
        deadline.emplace(*time, after(time->now(), *remaining));
        wait.arm(*deadline);
      }
      co_await wait.fired();
    }
    if (cancel.is_cancelled()) {
      out.stop = StopReason::cancelled;
    } else if (worker.finished()) {
      out.joined = co_await worker.join();
      co_return out;
    } else if (const auto remaining = clock->remaining(); remaining && *remaining == Duration::zero()) {
      out.stop = StopReason::deadline;
    }
  }

  control.token.cancel();
  {
    detail::SleepSource grace_over(*time, after(time->now(), clock->grace()));
    detail::Wait wait;
    wait.arm(worker.source());
    wait.arm(grace_over);
    co_await wait.fired();
  }
  if (worker.finished()) {
    out.joined = co_await worker.join();
    co_return out;
  }
  co_await control.gate.close_and_drain();
  co_return out;
}

}  // namespace kovra::async
