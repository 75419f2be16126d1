#pragma once
// An unbounded queue between tasks and threads: any number of producers (from any thread, never
// waiting), consumers that wait asynchronously, and a close that refuses later items while the
// queued ones are still delivered, in order.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/wait.hpp"

namespace kovra::async {

enum class ReceiveStatus {
  item,       // `item` holds the next item
  closed,     // the queue is closed and every queued item was taken
  cancelled,  // the token was cancelled while the queue was empty
};

template <class T>
struct Received {
  ReceiveStatus status = ReceiveStatus::closed;
  std::optional<T> item;
  explicit operator bool() const noexcept { return status == ReceiveStatus::item; }
};

template <class T>
class Queue {
 public:
  Queue() : state_(std::make_shared<State>()) {}

  // Queues `item`; false (the item is dropped) once the queue is closed.
  bool push(T item) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      state_->items.push_back(std::move(item));
    }
    // Every waiting consumer looks again. Waking just one could hand the wake-up to a consumer
    // that is about to return an item it took before, leaving the others asleep on this one.
    state_->arrivals.wake_all();
    return true;
  }

  std::optional<T> try_pop() const { return state_->take(); }

  // The next item; nothing once the queue is closed and empty.
  Task<std::optional<T>> pop() const { return pop_plain(state_); }

  // The next item, or why there is none. Queued items come first: a cancelled token does not
  // hide an item that is already there.
  Task<Received<T>> pop(const CancellationToken& token) const { return pop_or_cancel(state_, token); }

  // Refuses every later push; consumers still receive what is queued, then `closed`.
  void close() const {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->arrivals.wake_all();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<T> items;
    bool closed = false;
    detail::Event arrivals;

    std::optional<T> take() {
      std::lock_guard lock(mutex);
      if (items.empty()) return std::nullopt;
      std::optional<T> item(std::move(items.front()));
      items.pop_front();
      return item;
    }

    bool closed_and_empty() {
      std::lock_guard lock(mutex);
      return closed && items.empty();
    }
  };

  static Task<std::optional<T>> pop_plain(std::shared_ptr<State> state) {
    for (;;) {
      {
        detail::Wait wait;
        wait.arm(state->arrivals);
        if (auto item = state->take()) co_return item;
        if (state->closed_and_empty()) co_return std::nullopt;
        co_await wait.fired();
      }
    }
  }

  static Task<Received<T>> pop_or_cancel(std::shared_ptr<State> state, CancellationToken token) {
    for (;;) {
      {
        detail::TokenSource cancelled(token);
        detail::Wait wait;
        wait.arm(state->arrivals);
        if (auto item = state->take()) co_return Received<T>{ReceiveStatus::item, std::move(item)};
        if (state->closed_and_empty()) co_return Received<T>{ReceiveStatus::closed, std::nullopt};
        if (token.is_cancelled()) co_return Received<T>{ReceiveStatus::cancelled, std::nullopt};
        wait.arm(cancelled);
        co_await wait.fired();
      }
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace kovra::async
