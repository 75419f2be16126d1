#pragma once
// The monotonic clock the platform layer and its users read. The scripted one only moves when a
// test moves it, so time budgets and staleness rules are checked without waiting.

#include <atomic>
#include <chrono>

namespace kovra::platform {

// Nanoseconds on a monotonic clock with an arbitrary origin.
using Instant = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  Instant now() const override {
    return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
  }
};

class ScriptedClock final : public Clock {
 public:
  explicit ScriptedClock(Instant start = std::chrono::seconds(1000)) : now_(start.count()) {}
  Instant now() const override { return Instant(now_.load()); }
  void advance(Instant by) { now_ += by.count(); }
  void set(Instant at) { now_ = at.count(); }

 private:
  std::atomic<Instant::rep> now_;
};

}  // namespace kovra::platform
