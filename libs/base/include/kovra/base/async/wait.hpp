#pragma once
// The one suspension mechanism under every asynchronous primitive of this folder.
//
// A task that must wait creates a `detail::Wait`, arms it on one or more sources (a notifier, a
// cancellation token, a timer, a finished task, ...) and only then looks at the shared state it
// cares about; if the state is not ready it suspends until some source fires. Arming before
// looking is what makes a wake-up that happens between the check and the suspension impossible
// to miss. Sources fire from any thread; the suspended task is always resumed through its own
// executor, never inline in the firing thread.
//
// Asio's per-operation cancellation is not used: every wait that can be cut short takes one of our
// cancellation tokens as a source, so races are written as explicit waits on several sources and
// never depend on how Asio tears down a losing branch.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kovra::async {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Task = boost::asio::awaitable<T, Executor>;

namespace detail {

class Waiter;  // one suspension; defined in async_wait.cpp

// Completes `waiter` on behalf of the source armed with `index`. Answers false when the waiter had
// already been completed (by this or another source); the caller then keeps whatever it offered.
bool fire(Waiter& waiter, std::size_t index) noexcept;

// Something a task can wait for. `arm` either fires the waiter at once (the condition already
// holds) or keeps it until the condition comes true; `disarm` forgets it. Both may run on any
// thread; a source never calls back into the waiter other than through `fire`.
class Source {
 public:
  virtual void arm(const std::shared_ptr<Waiter>& waiter, std::size_t index) = 0;
  virtual void disarm(const Waiter& waiter) noexcept = 0;

 protected:
  Source() = default;
  Source(const Source&) = default;
  Source& operator=(const Source&) = default;
  ~Source() = default;
};

// The waiters kept by one source, oldest first. Not locked itself: its owner's mutex guards it.
class WaitList {
 public:
  void add(std::shared_ptr<Waiter> waiter, std::size_t index);
  void remove(const Waiter& waiter) noexcept;
  // Fires the oldest waiter that still waits (waiters already completed by another source are
  // dropped on the way). False when no waiter took the wake-up.
  bool fire_one() noexcept;
  void fire_all() noexcept;

 private:
  struct Entry {
    std::shared_ptr<Waiter> waiter;
    std::size_t index;
  };
  std::vector<Entry> entries_;
};

// A source with its own lock. `wake_one`/`wake_all` wake the waiters armed at that moment and
// keep nothing for later ones; `set` latches the event so that every later arm fires at once.
class Event final : public Source {
 public:
  void arm(const std::shared_ptr<Waiter>& waiter, std::size_t index) override;
  void disarm(const Waiter& waiter) noexcept override;
  bool wake_one() noexcept;
  void wake_all() noexcept;
  void set() noexcept;
  bool is_set() const noexcept;

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  WaitList waiters_;
};

// One wait on any number of sources. Sources are armed as they are added and disarmed when the
// Wait is destroyed, so every source must outlive the Wait (declare sources first). Once a source
// has fired, later ones are not armed any more.
class Wait {
 public:
  Wait();
  ~Wait();
  Wait(const Wait&) = delete;
  Wait& operator=(const Wait&) = delete;

  // Arms `source`; answers the index that `fired` reports for it (the order of arming).
  std::size_t arm(Source& source);
  // True once some source has fired.
  bool fired_already() const noexcept;
  // Suspends until a source has fired (at once if one already has); answers its index.
  Task<std::size_t> fired();

 private:
  std::shared_ptr<Waiter> waiter_;
  std::vector<Source*> sources_;
};

}  // namespace detail
}  // namespace kovra::async
