/*
 * Keeps one movable deadline that a watching thread waits on while others set, clear or query it.
 * Each change raises a generation number, by which the watcher tells a new deadline from the one
 * it has already reported. The watcher calls wait_until_passed first, then stuck_after, which
 * measures its grace from that report.
 */
#include "action_deadline.hpp"

namespace kovra::studio_worker {

void ActionDeadline::set_in(Clock::duration from_now) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !stuck_; });
    at_ = Clock::now() + from_now;
    ++generation_;
  }
  changed_.notify_all();
}

void ActionDeadline::unset() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !stuck_; });
    at_.reset();
    ++generation_;
  }
  changed_.notify_all();
}

bool ActionDeadline::passed() const {
  std::lock_guard lock(mutex_);
  return at_ && Clock::now() > *at_;
}

std::optional<ActionDeadline::Clock::duration> ActionDeadline::remaining() const {
  std::lock_guard lock(mutex_);
  if (!at_) return std::nullopt;
  auto left = *at_ - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

// Clears the deadline and returns the time that was left, zero if it had already passed; passing
// that to set_in resumes it.
std::optional<ActionDeadline::Duration> ActionDeadline::pause() {
  auto left = remaining();
  if (left) unset();
  return left;
}

bool ActionDeadline::wait_until_passed() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (shut_down_) return false;
    // A generation fires once; the watcher then sleeps until the next change or shutdown.
    if (!at_ || generation_ == fired_generation_) {
      changed_.wait(lock);
      continue;
    }
    auto at = *at_;
    auto generation = generation_;
    if (Clock::now() > at) {
      fired_generation_ = generation;
      return true;
    }
    changed_.wait_until(lock, at + std::chrono::microseconds(1),
                        [&] { return shut_down_ || generation_ != generation; });
  }
}

bool ActionDeadline::stuck_after(Clock::duration grace) {
  std::unique_lock lock(mutex_);
  const auto fired = fired_generation_;
  const bool moved = changed_.wait_for(lock, grace, [&] { return shut_down_ || generation_ != fired; });
  if (moved) return false;
  // From here on set_in and unset block, so the deadline can no longer be moved once the watcher
  // has been told true.
  stuck_ = true;
  return true;
}

void ActionDeadline::shut_down() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  changed_.notify_all();
}

}  // namespace kovra::studio_worker
