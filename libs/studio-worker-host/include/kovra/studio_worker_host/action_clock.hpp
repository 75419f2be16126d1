#pragma once
// The action's deadline as the engine side keeps it, seen from the host functions: the store
// connections' progress handlers ask whether it has passed (a runaway statement then stops with
// SQLite's "interrupted"), and an outside request pauses it while the runtime answers.

#include <chrono>
#include <optional>

namespace kovra::studio_worker_host {

class ActionClock {
 public:
  using Duration = std::chrono::steady_clock::duration;

  virtual ~ActionClock() = default;

  // True when a deadline is set and the monotonic clock is strictly past it. Called from SQLite's
  // progress handler on the script thread, so it must be cheap.
  virtual bool passed() const = 0;

  // Called before the worker waits for the runtime: the time left (zero once past), or nothing
  // when no deadline is set. The implementation may stop its watchdog meanwhile.
  virtual std::optional<Duration> pause() = 0;

  // Called after the wait, on every outcome, with what pause() answered: the deadline becomes now
  // plus `left` and the watchdog is armed for it.
  virtual void resume(Duration left) = 0;
};

}  // namespace kovra::studio_worker_host
