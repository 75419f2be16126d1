#pragma once
// The clock of one call: its working-time budget, the time it spent paused (waiting for the
// person does not count against the budget) and the grace a stopped worker gets to confirm.
//
// The clock is passed explicitly (shared ownership) to whatever works for the call, never through
// a thread-local: a coroutine resumes on any thread of the pool, so a thread-local would point at
// another call's clock after the first suspension.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/notify.hpp"

namespace kovra::async {

class CallClock;

// One open pause of a call clock; destroying it closes the pause. Move-only.
class Resume {
 public:
  Resume() = default;
  Resume(Resume&& other) noexcept = default;
  Resume& operator=(Resume&& other) noexcept;
  Resume(const Resume&) = delete;
  Resume& operator=(const Resume&) = delete;
  ~Resume();

 private:
  friend class CallClock;
  explicit Resume(std::shared_ptr<CallClock> clock) : clock_(std::move(clock)) {}
  std::shared_ptr<CallClock> clock_;
};

class CallClock : public std::enable_shared_from_this<CallClock> {
 public:
  // No deadline: the budget never runs out.
  static constexpr Duration unlimited = Duration::max();

  // A fresh clock whose call starts now.
  static std::shared_ptr<CallClock> start(std::shared_ptr<const Clock> time, Duration budget,
                                          Duration grace = Duration::zero());

  // Opens a pause; the returned guard closes it. Pauses may nest: overlapping pauses count as one
  // period, from the first opening to the last closing. Signals a change.
  [[nodiscard]] Resume wait();

  // Working time left: nothing while paused (no deadline applies now), else the budget minus the
  // time elapsed since the start that was not paused, zero when used up.
  std::optional<Duration> remaining() const;
  std::optional<Duration> remaining(Instant started, Duration budget) const;

  // The change signal: a single stored permit, given whenever a pause opens or closes.
  const Notify& changes() const noexcept { return changes_; }

  Instant started() const noexcept { return started_; }
  Duration budget() const noexcept { return budget_; }
  // How long a worker told to stop may take to deliver its result before it is abandoned.
  Duration grace() const noexcept { return grace_; }
  const std::shared_ptr<const Clock>& time() const noexcept { return time_; }

  // For tests and diagnostics: the number of open pauses.
  std::uint64_t open_pauses() const;

  CallClock(std::shared_ptr<const Clock> time, Instant started, Duration budget, Duration grace);

 private:
  friend class Resume;
  void close_pause() noexcept;

  std::shared_ptr<const Clock> time_;
  Instant started_;
  Duration budget_;
  Duration grace_;
  Notify changes_;

  mutable std::mutex mutex_;
  std::uint64_t pauses_ = 0;
  std::optional<Instant> paused_since_;
  Duration paused_total_{0};
};

}  // namespace kovra::async
