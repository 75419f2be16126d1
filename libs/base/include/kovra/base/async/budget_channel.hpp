#pragma once
// A queue whose items carry a weight in bytes, with a budget on the bytes in flight: the total
// weight of items accepted and not yet released by the receiver.
//
// The budget rule: an item of weight w is accepted only while pending + w <= budget (a total of
// exactly the budget is still accepted); an item heavier than the whole budget can never be and is
// refused at once, also by the waiting send (which would otherwise wait forever). A refused item
// leaves the pending total as it was. The decision and the reservation are one atomic step, so
// concurrent senders never push the total over the budget, and a refused sender never makes
// another one fail in passing.
//
// try_send never waits (for producers that must not block, such as a provider's stream callback);
// send waits while the item does not fit. The receiver calls release(weight) once it is done with
// an item, not when it takes it, so the budget bounds what is queued plus what is being handled.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/queue.hpp"
#include "kovra/base/async/wait.hpp"

namespace kovra::async {

enum class SendStatus {
  accepted,
  over_budget,  // try_send: it does not fit now; both: it never can (heavier than the budget)
  closed,       // the channel no longer accepts items
  cancelled,    // send: the token was cancelled while waiting for room
};

template <class T>
struct Weighed {
  T item;
  std::uint64_t weight = 0;
};

template <class T>
class BudgetChannel {
 public:
  explicit BudgetChannel(std::uint64_t budget) : state_(std::make_shared<State>(budget)) {}

  std::uint64_t budget() const noexcept { return state_->budget; }
  std::uint64_t pending() const noexcept { return state_->pending.load(); }

  SendStatus try_send(T item, std::uint64_t weight) const {
    if (!state_->reserve(weight)) return SendStatus::over_budget;
    if (!state_->queue.push(Weighed<T>{std::move(item), weight})) {
      state_->unreserve(weight);
      return SendStatus::closed;
    }
    return SendStatus::accepted;
  }

  Task<SendStatus> send(T item, std::uint64_t weight, const CancellationToken& token) const {
    return send_waiting(state_, std::move(item), weight, token);
  }

  // The next item with its weight; queued items come before the channel's end and before a
  // cancellation of `token`.
  Task<Received<Weighed<T>>> receive(const CancellationToken& token) const {
    return state_->queue.pop(token);
  }
  Task<std::optional<Weighed<T>>> receive() const { return state_->queue.pop(); }
  std::optional<Weighed<T>> try_receive() const { return state_->queue.try_pop(); }

  // Gives back the weight of an item the receiver has finished with.
  void release(std::uint64_t weight) const { state_->unreserve(weight); }

  // Refuses every later send (waiting senders answer `closed`); queued items are still received.
  void close() const {
    state_->queue.close();
    state_->room.notify_all();
  }
  bool is_closed() const { return state_->queue.is_closed(); }

 private:
  struct State {
    explicit State(std::uint64_t b) : budget(b) {}

    bool reserve(std::uint64_t weight) noexcept {
      if (weight > budget) return false;
      std::uint64_t current = pending.load();
      while (current <= budget - weight) {
        if (pending.compare_exchange_weak(current, current + weight)) return true;
      }
      return false;
    }

    // Saturates at zero: a weight released twice must not turn the total into a huge number
    // that refuses every later item.
    void unreserve(std::uint64_t weight) noexcept {
      std::uint64_t current = pending.load();
      while (!pending.compare_exchange_weak(current, current > weight ? current - weight : 0)) {
      }
      room.notify_all();
    }

    const std::uint64_t budget;
    std::atomic<std::uint64_t> pending{0};
    Queue<Weighed<T>> queue;
    Broadcast room;  // the pending total went down, or the channel closed
  };

  static Task<SendStatus> send_waiting(std::shared_ptr<State> state, T item, std::uint64_t weight,
                                       CancellationToken token) {
    if (weight > state->budget) co_return SendStatus::over_budget;
    for (;;) {
      auto room = state->room.listen();
      if (state->queue.is_closed()) co_return SendStatus::closed;
      if (token.is_cancelled()) co_return SendStatus::cancelled;
      if (state->reserve(weight)) {
        if (!state->queue.push(Weighed<T>{std::move(item), weight})) {
          state->unreserve(weight);
          co_return SendStatus::closed;
        }
        co_return SendStatus::accepted;
      }
      co_await room.wait(token);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace kovra::async
