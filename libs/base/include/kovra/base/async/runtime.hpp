#pragma once
// The asynchronous runtime of a program: one multi-threaded executor for tasks, one thread pool
// for blocking work (SQLite, ZIP, files), one blocking thread of its own (the lane), and the
// steady clock whose timers run on the executor.

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"

namespace kovra::async {

struct RuntimeOptions {
  std::size_t threads = 0;           // task threads; 0: one per hardware thread (at least 2)
  std::size_t blocking_threads = 4;  // blocking pool threads (at least 1)
  // Only the first task thread runs until start_task_threads(): a program whose start is done on
  // a thread of its own need not share the kernel's hold on its memory map with a dozen thread
  // creations meanwhile.
  bool defer_task_threads = false;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // stop(). For a graceful end, cancel the tasks' tokens and call join() first. Clocks and
  // executors taken from the runtime must not be used after it is gone.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the task threads that `defer_task_threads` held back; later calls do nothing.
  void start_task_threads();

  Executor executor() const;
  Executor blocking_executor() const;
  // One blocking thread apart from the pool: for short blocking work that others wait on (work
  // done while holding a gate), which must not queue behind the pool's longer jobs.
  Executor lane_executor() const;
  const std::shared_ptr<const Clock>& clock() const noexcept;

  // Lets the task threads end once no task, wait or timer is outstanding, without waiting for
  // them: a program that closes its files meanwhile does not wait for the threads' ends after.
  // Tasks spawned from then on still run while some other task is outstanding.
  void release();
  // Lets the threads end once no task, wait or timer is outstanding, and waits for that. Blocks
  // forever if some task never ends: cancel their tokens first.
  void join();
  // Makes the threads end as soon as their current step is done. Tasks queued to run, or
  // suspended in an operation of this runtime (a timer, a socket), are destroyed with it, and
  // their joiners hear of an abnormal end; tasks suspended on a wait that never comes are left
  // behind.
  void stop();

  // Runs `task` to its end and answers its value; an exception that escaped it is rethrown here.
  // For main() and tests: never call it from a thread of this runtime.
  template <class T>
  T block_on(Task<T> task) {
    auto joined = *spawn(executor(), std::move(task)).join_blocking();
    if (!joined.ok()) std::rethrow_exception(joined.exception());
    if constexpr (!std::is_void_v<T>) return std::move(joined).value();
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::async
