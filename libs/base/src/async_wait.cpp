#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kovra/base/async/wait.hpp"

namespace kovra::async::detail {

using Handler = boost::asio::any_completion_handler<void(std::size_t)>;

class Waiter {
 public:
  bool fire(std::size_t index) noexcept {
    std::unique_lock lock(mutex_);
    if (done_) return false;
    done_ = true;
    index_ = index;
    if (handler_) resume(lock);
    return true;
  }

  void suspend(Handler handler, Executor executor) {
    std::unique_lock lock(mutex_);
    handler_.emplace(std::move(handler));
    executor_ = std::move(executor);
    if (done_) resume(lock);
  }

  bool done() const noexcept {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  // Hands the suspended task back to its executor. Never resumes it inline: the firing thread may
  // hold a source's lock, and the task must not run under it.
  void resume(std::unique_lock<std::mutex>& lock) noexcept {
    Handler handler = std::move(*handler_);
    handler_.reset();
    Executor executor = std::move(executor_);
    const std::size_t index = index_;
    lock.unlock();
    boost::asio::post(executor, [handler = std::move(handler), index]() mutable {
      std::move(handler)(index);
    });
  }

  mutable std::mutex mutex_;
  bool done_ = false;
  std::size_t index_ = 0;
  std::optional<Handler> handler_;
  Executor executor_;
};

bool fire(Waiter& waiter, std::size_t index) noexcept { return waiter.fire(index); }

void WaitList::add(std::shared_ptr<Waiter> waiter, std::size_t index) {
  entries_.push_back(Entry{std::move(waiter), index});
}

void WaitList::remove(const Waiter& waiter) noexcept {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->waiter.get() == &waiter) {
      entries_.erase(it);
      return;
    }
  }
}

bool WaitList::fire_one() noexcept {
  std::size_t taken = 0;
  bool fired = false;
  while (taken < entries_.size() && !fired) {
    Entry& entry = entries_[taken++];
    fired = entry.waiter->fire(entry.index);
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(taken));
  return fired;
}

void WaitList::fire_all() noexcept {
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  for (Entry& entry : entries) entry.waiter->fire(entry.index);
}

void Event::arm(const std::shared_ptr<Waiter>& waiter, std::size_t index) {
  std::lock_guard lock(mutex_);
  if (set_) {
    waiter->fire(index);
    return;
  }
  waiters_.add(waiter, index);
}

void Event::disarm(const Waiter& waiter) noexcept {
  std::lock_guard lock(mutex_);
  waiters_.remove(waiter);
}

bool Event::wake_one() noexcept {
  std::lock_guard lock(mutex_);
  return waiters_.fire_one();
}

void Event::wake_all() noexcept {
  std::lock_guard lock(mutex_);
  waiters_.fire_all();
}

void Event::set() noexcept {
  std::lock_guard lock(mutex_);
  set_ = true;
  waiters_.fire_all();
}

bool Event::is_set() const noexcept {
  std::lock_guard lock(mutex_);
  return set_;
}

Wait::Wait() : waiter_(std::make_shared<Waiter>()) {}

Wait::~Wait() {
  for (Source* source : sources_) source->disarm(*waiter_);
}

std::size_t Wait::arm(Source& source) {
  const std::size_t index = sources_.size();
  sources_.push_back(&source);
  if (!waiter_->done()) source.arm(waiter_, index);
  return index;
}

bool Wait::fired_already() const noexcept { return waiter_->done(); }

namespace {

// The waiter travels as an initiation argument, never inside the initiation object: with g++ 12 the
// initiation object of an operation awaited through use_awaitable is destroyed twice
// (chriskohlhoff/asio#1007), which would release a captured shared_ptr once too often. Moved-from
// arguments make that harmless.
struct Suspend {
  template <class CompletionHandler>
  void operator()(CompletionHandler&& handler, std::shared_ptr<Waiter> waiter) const {
    Executor executor = boost::asio::get_associated_executor(handler);
    waiter->suspend(Handler(std::forward<CompletionHandler>(handler)), std::move(executor));
  }
};

}  // namespace

Task<std::size_t> Wait::fired() {
  const std::size_t index =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                           void(std::size_t)>(
          Suspend{}, boost::asio::use_awaitable_t<Executor>{}, waiter_);
  co_return index;
}

}  // namespace kovra::async::detail
