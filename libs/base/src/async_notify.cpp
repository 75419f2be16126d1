#include "kovra/base/async/notify.hpp"

#include <optional>

namespace kovra::async {

class Notify::State final : public detail::Source {
 public:
  void arm(const std::shared_ptr<detail::Waiter>& waiter, std::size_t index) override {
    std::lock_guard lock(mutex_);
    if (permit_) {
      // A waiter already completed by another source leaves the permit where it is.
      if (detail::fire(*waiter, index)) permit_ = false;
      return;
    }
    waiters_.add(waiter, index);
  }

  void disarm(const detail::Waiter& waiter) noexcept override {
    std::lock_guard lock(mutex_);
    waiters_.remove(waiter);
  }

  bool try_take() noexcept {
    std::lock_guard lock(mutex_);
    return std::exchange(permit_, false);
  }

  void notify() noexcept {
    std::lock_guard lock(mutex_);
    if (!waiters_.fire_one()) permit_ = true;
  }

 private:
  std::mutex mutex_;
  bool permit_ = false;
  detail::WaitList waiters_;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify() const noexcept { state_->notify(); }

bool Notify::try_take() const noexcept { return state_->try_take(); }

detail::Source& source_of(const Notify& notify) { return *notify.state_; }

namespace {

Task<void> take_permit(Notify notify) {
  detail::Wait wait;
  wait.arm(source_of(notify));
  co_await wait.fired();
}

Task<bool> take_permit_or_cancel(Notify notify, CancellationToken token) {
  detail::TokenSource cancelled(token);
  detail::Wait wait;
  const std::size_t permit = wait.arm(source_of(notify));
  wait.arm(cancelled);
  co_return co_await wait.fired() == permit;
}

}  // namespace

Task<void> Notify::wait() const { return take_permit(*this); }

Task<bool> Notify::wait(const CancellationToken& token) const {
  return take_permit_or_cancel(*this, token);
}

struct Broadcast::Listener::Armed {
  explicit Armed(std::shared_ptr<detail::Event> e) : event(std::move(e)) { wait.arm(*event); }
  std::shared_ptr<detail::Event> event;
  std::optional<detail::TokenSource> cancelled;
  detail::Wait wait;  // last: disarms the sources above while they still exist
};

Broadcast::Broadcast() : event_(std::make_shared<detail::Event>()) {}

void Broadcast::notify_all() const noexcept { event_->wake_all(); }

Broadcast::Listener Broadcast::listen() const {
  return Listener(std::make_unique<Listener::Armed>(event_));
}

Broadcast::Listener::Listener(std::unique_ptr<Armed> armed) : armed_(std::move(armed)) {}
Broadcast::Listener::Listener(Listener&&) noexcept = default;
Broadcast::Listener& Broadcast::Listener::operator=(Listener&&) noexcept = default;
Broadcast::Listener::~Listener() = default;

namespace {

Task<bool> wait_listener(std::unique_ptr<Broadcast::Listener::Armed> armed, CancellationToken token) {
  armed->cancelled.emplace(token);
  const std::size_t cancel_index = armed->wait.arm(*armed->cancelled);
  co_return co_await armed->wait.fired() != cancel_index;
}

Task<void> wait_listener_plain(std::unique_ptr<Broadcast::Listener::Armed> armed) {
  co_await armed->wait.fired();
}

}  // namespace

Task<bool> Broadcast::Listener::wait(const CancellationToken& token) {
  return wait_listener(std::move(armed_), token);
}

Task<void> Broadcast::Listener::wait() { return wait_listener_plain(std::move(armed_)); }

}  // namespace kovra::async

namespace kovra::async {

Task<AsyncMutex::Guard> AsyncMutex::hold() const {
  co_await permit_.wait();
  co_return Guard(this);
}

Task<AsyncMutex::Guard> AsyncMutex::hold(CancellationToken token) const {
  auto waiting = permit_.wait(token);
  const bool taken = co_await std::move(waiting);
  co_return Guard(taken ? this : nullptr);
}

}  // namespace kovra::async
