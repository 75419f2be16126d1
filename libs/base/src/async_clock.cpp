#include <atomic>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "kovra/base/async/clock.hpp"

namespace kovra::async {

Instant after(Instant now, Duration d) noexcept {
  if (d < Duration::zero()) d = Duration::zero();
  if (d > max_sleep) d = max_sleep;
  return now + d;
}

namespace {

// An Asio timer is not safe to cancel from another thread while a wait on it starts, so both the
// wait and the cancellation go through the timer's own strand.
class SteadyTimer final : public Clock::Timer, public std::enable_shared_from_this<SteadyTimer> {
 public:
  explicit SteadyTimer(const Executor& executor)
      : strand_(boost::asio::make_strand(executor)), timer_(strand_) {}

  void start(Instant when, std::function<void()> fire) {
    boost::asio::dispatch(strand_, [self = shared_from_this(), when, fire = std::move(fire)]() mutable {
      if (self->cancelled_.load()) return;
      self->timer_.expires_at(when);
      self->timer_.async_wait(
          [self, fire = std::move(fire)](const boost::system::error_code& error) {
            if (!error && !self->cancelled_.load()) fire();
          });
    });
  }

  void cancel() noexcept override {
    if (cancelled_.exchange(true)) return;
    boost::asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  using Strand = boost::asio::strand<Executor>;
  Strand strand_;
  boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                    boost::asio::wait_traits<std::chrono::steady_clock>, Strand>
      timer_;
  std::atomic<bool> cancelled_{false};
};

class SteadyClock final : public Clock {
 public:
  explicit SteadyClock(Executor executor) : executor_(std::move(executor)) {}

  Instant now() const override { return std::chrono::steady_clock::now(); }

  std::shared_ptr<Timer> schedule(Instant when, std::function<void()> fire) const override {
    auto timer = std::make_shared<SteadyTimer>(executor_);
    timer->start(when, std::move(fire));
    return timer;
  }

 private:
  Executor executor_;
};

class NoTimer final : public Clock::Timer {
 public:
  void cancel() noexcept override {}
};

}  // namespace

std::shared_ptr<const Clock> steady_clock(Executor executor) {
  return std::make_shared<SteadyClock>(std::move(executor));
}

class ManualClock::ManualTimer final : public Clock::Timer {
 public:
  ManualTimer(const ManualClock& clock, std::uint64_t id) : clock_(clock), id_(id) {}
  void cancel() noexcept override { clock_.cancel(id_); }

 private:
  const ManualClock& clock_;
  std::uint64_t id_;
};

ManualClock::ManualClock(Instant start) : now_(start) {}

Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::shared_ptr<Clock::Timer> ManualClock::schedule(Instant when, std::function<void()> fire) const {
  {
    std::lock_guard lock(mutex_);
    if (when > now_) {
      const std::uint64_t id = next_id_++;
      pending_.emplace(std::make_pair(when, id), std::move(fire));
      changed_.notify_all();
      return std::make_shared<ManualTimer>(*this, id);
    }
  }
  fire();
  return std::make_shared<NoTimer>();
}

void ManualClock::cancel(std::uint64_t id) const noexcept {
  std::lock_guard lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->first.second == id) {
      pending_.erase(it);
      changed_.notify_all();
      return;
    }
  }
}

void ManualClock::advance(Duration d) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    auto it = pending_.begin();
    while (it != pending_.end() && it->first.first <= now_) {
      due.push_back(std::move(it->second));
      it = pending_.erase(it);
    }
    changed_.notify_all();
  }
  for (auto& fire : due) fire();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds patience) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, patience, [&] { return pending_.size() == count; });
}

bool ManualClock::wait_for_sleeper_at(Instant when, std::chrono::milliseconds patience) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, patience, [&] {
    auto it = pending_.lower_bound(std::make_pair(when, std::uint64_t{0}));
    return it != pending_.end() && it->first.first == when;
  });
}

namespace {

Task<bool> sleep_until_impl(std::shared_ptr<const Clock> clock, Instant when,
                            CancellationToken token) {
  {
    detail::TokenSource cancelled(token);
    detail::SleepSource elapsed(*clock, when);
    detail::Wait wait;
    wait.arm(cancelled);
    wait.arm(elapsed);
    co_await wait.fired();
  }
  co_return !token.is_cancelled();
}

}  // namespace

Task<bool> sleep_until(std::shared_ptr<const Clock> clock, Instant when, CancellationToken token) {
  return sleep_until_impl(std::move(clock), when, std::move(token));
}

Task<bool> sleep_for(std::shared_ptr<const Clock> clock, Duration d, CancellationToken token) {
  const Instant when = after(clock->now(), d);
  return sleep_until_impl(std::move(clock), when, std::move(token));
}

namespace detail {

void SleepSource::arm(const std::shared_ptr<Waiter>& waiter, std::size_t index) {
  timer_ = clock_.schedule(when_, [waiter, index] { fire(*waiter, index); });
}

void SleepSource::disarm(const Waiter&) noexcept {
  if (timer_) timer_->cancel();
  timer_.reset();
}

}  // namespace detail
}  // namespace kovra::async
