#pragma once
// The one deadline of the worker: 5 s while the core loads, 30 s of the core's own running time
// while an action runs, unset otherwise. The JavaScript thread sets and moves it; the watchdog
// thread waits for it, and the engine's interrupt check and SQLite's progress handler read it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "kovra/studio_worker_host/action_clock.hpp"

namespace kovra::studio_worker {

class ActionDeadline final : public studio_worker_host::ActionClock {
 public:
  using Clock = std::chrono::steady_clock;

  void set_in(Clock::duration from_now);
  void unset();
  // Strictly later than the deadline; false when none is set.
  bool passed() const override;
  // Time left before the deadline (zero once passed); none when unset.
  std::optional<Clock::duration> remaining() const;

  // While the runtime answers an outside request the deadline is unset (so the watchdog does not
  // fire) and its time left is kept by the caller.
  std::optional<Duration> pause() override;
  void resume(Duration left) override { set_in(left); }

  // For the watchdog: blocks until a deadline has passed (true) or the waiting is shut down
  // (false). A deadline that moves or goes meanwhile is waited for anew; one that has passed is
  // reported once, until it is set again.
  bool wait_until_passed();
  // For the watchdog, once it has reported a passed deadline and asked for the interrupt: waits up
  // to `grace` for the JavaScript thread to move or unset that deadline. True when it did not: the
  // thread is stuck where no interrupt reaches. The deadline then stays as it is for good (a later
  // set or unset waits for ever), so the stuck thread, should it come back, answers nothing more
  // while the worker ends.
  bool stuck_after(Clock::duration grace);
  void shut_down();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> at_;
  std::uint64_t generation_ = 0;  // counts every set and unset
  std::uint64_t fired_generation_ = ~std::uint64_t{0};
  bool shut_down_ = false;
  bool stuck_ = false;
};

}  // namespace kovra::studio_worker
