#include "kovra/base/async/call_clock.hpp"

#include <algorithm>

namespace kovra::async {

Resume& Resume::operator=(Resume&& other) noexcept {
  if (this != &other) {
    if (clock_) clock_->close_pause();
    clock_ = std::move(other.clock_);
  }
  return *this;
}

Resume::~Resume() {
  if (clock_) clock_->close_pause();
}

CallClock::CallClock(std::shared_ptr<const Clock> time, Instant started, Duration budget,
                     Duration grace)
    : time_(std::move(time)),
      started_(started),
      budget_(std::max(budget, Duration::zero())),
      grace_(std::max(grace, Duration::zero())) {}

std::shared_ptr<CallClock> CallClock::start(std::shared_ptr<const Clock> time, Duration budget,
                                            Duration grace) {
  const Instant now = time->now();
  return std::make_shared<CallClock>(std::move(time), now, budget, grace);
}

Resume CallClock::wait() {
  {
    std::lock_guard lock(mutex_);
    if (pauses_++ == 0) paused_since_ = time_->now();
  }
  changes_.notify();
  return Resume(shared_from_this());
}

void CallClock::close_pause() noexcept {
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t old = pauses_;
    pauses_ = old == 0 ? 0 : old - 1;
    if (old <= 1 && paused_since_) {
      const Duration period = time_->now() - *paused_since_;
      paused_since_.reset();
      if (period > Duration::zero()) paused_total_ += period;
    }
  }
  changes_.notify();
}

std::optional<Duration> CallClock::remaining() const { return remaining(started_, budget_); }

std::optional<Duration> CallClock::remaining(Instant started, Duration budget) const {
  std::lock_guard lock(mutex_);
  if (pauses_ != 0) return std::nullopt;
  const Duration elapsed = std::max(time_->now() - started, Duration::zero());
  const Duration active = std::max(elapsed - paused_total_, Duration::zero());
  return std::max(budget - active, Duration::zero());
}

std::uint64_t CallClock::open_pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

}  // namespace kovra::async
