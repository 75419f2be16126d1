#pragma once
// Helpers for the asynchronous tests: run a task to its end from the test thread, and a flag the
// test thread can wait on. Waits have a generous patience that only turns a hang into a clear
// failure; no test asserts that anything is fast.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/async/task.hpp"

namespace kovra::async::testing {

inline constexpr std::chrono::milliseconds patience = std::chrono::seconds(60);

// Runs `task` on the runtime and answers how it ended. A task that does not end is a hang: the
// test cannot go on safely (the task may still use its frame), so the process stops.
template <class T>
Joined<T> run(Runtime& runtime, Task<T> task) {
  auto joined = spawn(runtime.executor(), std::move(task)).join_blocking(patience);
  if (!joined) {
    std::fprintf(stderr, "asynchronous test task did not end: hang\n");
    std::abort();
  }
  return std::move(*joined);
}

template <class T>
Joined<T> wait_end(JoinHandle<T> handle) {
  auto joined = handle.join_blocking(patience);
  if (!joined) {
    std::fprintf(stderr, "asynchronous test task did not end: hang\n");
    std::abort();
  }
  return std::move(*joined);
}

// Set from any thread or task; waited for by the test thread only.
class Flag {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  bool wait() const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, patience, [&] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Polls `condition` from the test thread until it holds (false after `patience`).
template <class F>
bool eventually(F condition) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Lets other tasks run before continuing: a wait always resumes through the executor's queue.
inline Task<void> yield() {
  Notify now;
  now.notify();
  co_await now.wait();
}

}  // namespace kovra::async::testing
