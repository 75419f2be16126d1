#pragma once
// Monotonic time sources and the sleeps built on them.
//
// Everything that measures or waits for time takes a Clock, never std::chrono::steady_clock
// directly, so that tests drive time by hand (ManualClock) instead of sleeping and hoping.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/wait.hpp"

namespace kovra::async {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

// Every sleep is capped at thirty years of 365 days, so that "now + a huge remaining time" never
// overflows the clock's representation.
inline constexpr Duration max_sleep = std::chrono::seconds(946080000);

// Now + d, with d capped at max_sleep and negative durations taken as zero.
Instant after(Instant now, Duration d) noexcept;

class Clock {
 public:
  class Timer {
   public:
    virtual ~Timer() = default;
    // After cancel() returns the timer's callback is not started any more (one already running
    // may still finish).
    virtual void cancel() noexcept = 0;
  };

  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Calls `fire` once, from any thread, at or after `when`, unless the timer is cancelled first.
  // `fire` must be short and must not call back into the clock.
  virtual std::shared_ptr<Timer> schedule(Instant when, std::function<void()> fire) const = 0;
};

// The real monotonic clock; its timers run on `executor`.
std::shared_ptr<const Clock> steady_clock(Executor executor);

// A clock that moves only when told to. Timers due at the new time fire inside advance(), on the
// calling thread, earliest first.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(24));

  Instant now() const override;
  std::shared_ptr<Timer> schedule(Instant when, std::function<void()> fire) const override;

  void advance(Duration d);
  // Timers scheduled and neither fired nor cancelled.
  std::size_t sleepers() const;
  // Block the calling thread (never a runtime thread) until the condition holds; false when it
  // did not within `patience` of real time (a hung test, not a timing check).
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds patience = std::chrono::seconds(30)) const;
  bool wait_for_sleeper_at(Instant when,
                           std::chrono::milliseconds patience = std::chrono::seconds(30)) const;

 private:
  struct Pending;
  class ManualTimer;
  void cancel(std::uint64_t id) const noexcept;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Instant now_;
  mutable std::uint64_t next_id_ = 0;
  // Keyed by (due instant, arrival order) so that equal instants fire in scheduling order.
  mutable std::map<std::pair<Instant, std::uint64_t>, std::function<void()>> pending_;
};

// Completes at `when` (true) or when `token` is cancelled, whichever comes first; cancellation is
// looked at first, so a sleep that ends as the token is cancelled answers false.
Task<bool> sleep_until(std::shared_ptr<const Clock> clock, Instant when,
                       CancellationToken token = {});
Task<bool> sleep_for(std::shared_ptr<const Clock> clock, Duration d, CancellationToken token = {});

namespace detail {

// A timer as a wait source.
class SleepSource final : public Source {
 public:
  SleepSource(const Clock& clock, Instant when) : clock_(clock), when_(when) {}
  void arm(const std::shared_ptr<Waiter>& waiter, std::size_t index) override;
  void disarm(const Waiter& waiter) noexcept override;

 private:
  const Clock& clock_;
  Instant when_;
  std::shared_ptr<Clock::Timer> timer_;
};

}  // namespace detail
}  // namespace kovra::async
