#pragma once
// Wake-up signals between tasks.
//
// Notify: a single stored permit. notify() hands the permit to the oldest waiting task, or keeps
// it when nobody waits, so the next wait() returns at once; any number of notify() calls before a
// wait leave still one permit. A signal is therefore never lost between a task looking at shared
// state and starting to wait, which is what a "something changed, look again" signal needs.
//
// Broadcast: wakes every task listening at that moment and keeps nothing. Used where many waiters
// re-check shared state after every change (a lock table): a waiter calls listen() BEFORE looking
// at the state, then waits on the listener, so a change between the two is not missed.

#include <memory>
#include <utility>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/wait.hpp"

namespace kovra::async {

class Notify {
 public:
  Notify();

  void notify() const noexcept;
  // Takes the permit, waiting for one if there is none.
  Task<void> wait() const;
  // As wait(), but gives up when `token` is cancelled first: answers true when the permit was
  // taken, false when the token won (the permit, if one comes later, stays stored).
  Task<bool> wait(const CancellationToken& token) const;
  // Takes the permit only when one is stored now; never waits.
  bool try_take() const noexcept;

  class State;

 private:
  friend detail::Source& source_of(const Notify& notify);
  std::shared_ptr<State> state_;
};

// The notifier as a wait source: firing it takes the permit.
detail::Source& source_of(const Notify& notify);

class Broadcast {
 public:
  Broadcast();

  // Wakes every listener armed now.
  void notify_all() const noexcept;

  // A one-shot registration, armed from the moment listen() returns.
  class Listener {
   public:
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();
    // Waits until a notify_all() after listen() (at once if one came already). Answers false when
    // `token` was cancelled first. Call at most once.
    Task<bool> wait(const CancellationToken& token);
    Task<void> wait();

    struct Armed;  // the armed wait; internal

   private:
    friend class Broadcast;
    explicit Listener(std::unique_ptr<Armed> armed);
    std::unique_ptr<Armed> armed_;
  };

  [[nodiscard]] Listener listen() const;

 private:
  std::shared_ptr<detail::Event> event_;
};

}  // namespace kovra::async

namespace kovra::async {

// A lock a task may hold across suspensions: one permit, handed to waiters in arrival order.
class AsyncMutex {
 public:
  AsyncMutex() { permit_.notify(); }
  Task<void> lock() const { return permit_.wait(); }
  void unlock() const { permit_.notify(); }

  // Unlocks when dropped; `co_await mutex.hold()` takes the lock.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(const AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }
    explicit operator bool() const { return mutex_ != nullptr; }

   private:
    const AsyncMutex* mutex_ = nullptr;
  };
  Task<Guard> hold() const;
  // The lock when it is free now; an empty guard otherwise.
  Guard try_hold() const { return permit_.try_take() ? Guard(this) : Guard(); }
  // As hold(), but gives up when `token` is cancelled first: an empty guard then.
  Task<Guard> hold(CancellationToken token) const;

 private:
  Notify permit_;
};

}  // namespace kovra::async
