#pragma once
// Tasks: coroutines started on an executor, observed through a join handle.
//
// A spawned task owns what its coroutine holds; the handle only observes it. Dropping the handle,
// or giving up waiting for it, never stops the task: it runs on to its end and its result goes
// away with the last reference. A task's body must therefore own its state (take parameters by
// value, share by shared_ptr), never refer to the spawning frame.
//
// An exception that escapes a task's body ends the task abnormally; the handle reports it as a
// value (Joined::threw) instead of letting it cross into the joining task. So does a task whose
// frame is destroyed before its body ended (its executor went away while it was suspended in an
// operation there): its joiners hear of it, and are destroyed in turn when they wait on the same
// executor, instead of waiting forever while holding the state that would have woken them.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/wait.hpp"

namespace kovra::async {

// How a task ended: the value its body returned, or the exception that escaped it.
template <class T>
class Joined {
 public:
  using value_type = T;
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  static Joined returned(Stored value) { return Joined(std::in_place_index<0>, std::move(value)); }
  static Joined threw(std::exception_ptr error) { return Joined(std::in_place_index<1>, error); }

  // True when the body returned; false when it ended abnormally.
  bool ok() const noexcept { return v_.index() == 0; }
  Stored& value() & { return std::get<0>(v_); }
  Stored&& value() && { return std::get<0>(std::move(v_)); }
  std::exception_ptr exception() const { return ok() ? nullptr : std::get<1>(v_); }
  // The escaped exception's what(), or a fixed text for exceptions that are not std::exception.
  std::string what() const;

 private:
  template <std::size_t I, class V>
  Joined(std::in_place_index_t<I> i, V&& v) : v_(i, std::forward<V>(v)) {}
  std::variant<Stored, std::exception_ptr> v_;
};

template <class T>
std::string Joined<T>::what() const {
  if (ok()) return {};
  try {
    std::rethrow_exception(std::get<1>(v_));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "task ended by an exception of unknown type";
  }
}

namespace detail {

template <class T>
struct TaskState {
  std::mutex mutex;
  std::condition_variable done_cv;  // for threads outside the runtime
  std::optional<Joined<T>> result;
  bool taken = false;
  Event finished;  // latched when the task has ended

  void finish(Joined<T> joined) {
    {
      std::lock_guard lock(mutex);
      result.emplace(std::move(joined));
    }
    done_cv.notify_all();
    finished.set();
  }

  // For a task whose frame is destroyed before its body ended. Nothing to tell when even the
  // exception cannot be made; the joiners then stay as they were.
  void abandon() noexcept {
    try {
      finish(Joined<T>::threw(std::make_exception_ptr(std::runtime_error("task destroyed before it ended"))));
    } catch (...) {
    }
  }

  // The result, once; a second taker gets an abnormal end instead of a moved-from value.
  Joined<T> take() {
    std::lock_guard lock(mutex);
    if (taken) return Joined<T>::threw(std::make_exception_ptr(std::logic_error("task result already taken")));
    taken = true;
    return std::move(*result);
  }
};

// Starts `task` on `executor`, detached; defined once in async_task.cpp to keep co_spawn out of
// this header. The task must not let an exception escape.
void spawn_detached(const Executor& executor, Task<void> task);

// Runs `job` on `executor` and completes when it has returned.
Task<void> run_on(Executor executor, std::function<void()> job);

// Finishes a task's state exactly once: with how the body ended, or as abandoned when the frame
// holding it is destroyed first. It is the task frame's parameter, not a local, so a frame
// destroyed while still queued to start counts too.
template <class T>
class TaskFinisher {
 public:
  explicit TaskFinisher(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  ~TaskFinisher() {
    if (state_) state_->abandon();
  }
  TaskFinisher(TaskFinisher&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  TaskFinisher(const TaskFinisher&) = delete;
  TaskFinisher& operator=(const TaskFinisher&) = delete;
  TaskFinisher& operator=(TaskFinisher&&) = delete;

  void finish(Joined<T> joined) { std::exchange(state_, nullptr)->finish(std::move(joined)); }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

template <class T>
Task<void> run_task(TaskFinisher<T> finisher, Task<T> task) {
  std::optional<Joined<T>> joined;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      joined.emplace(Joined<T>::returned(std::monostate{}));
    } else {
      joined.emplace(Joined<T>::returned(co_await std::move(task)));
    }
  } catch (...) {
    joined.emplace(Joined<T>::threw(std::current_exception()));
  }
  finisher.finish(std::move(*joined));
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;

  bool valid() const noexcept { return state_ != nullptr; }
  bool finished() const noexcept { return state_->finished.is_set(); }

  // Waits for the task's end. The result is handed out once: join a handle at most once.
  Task<Joined<T>> join() { return join_impl(state_); }

  // As join(), but gives up when `token` is cancelled; cancellation is looked at first, so a task
  // that ends just as the token is cancelled still answers nothing. The task keeps running.
  Task<std::optional<Joined<T>>> join(const CancellationToken& token) {
    return join_or_cancel(state_, token);
  }

  // Blocks the calling thread, which must not be a thread of the task's executor. Answers nothing
  // when the task did not end within `patience`.
  std::optional<Joined<T>> join_blocking(
      std::chrono::milliseconds patience = std::chrono::milliseconds::max()) {
    std::unique_lock lock(state_->mutex);
    const auto ended = [&] { return state_->result.has_value(); };
    if (patience == std::chrono::milliseconds::max()) {
      state_->done_cv.wait(lock, ended);
    } else if (!state_->done_cv.wait_for(lock, patience, ended)) {
      return std::nullopt;
    }
    if (state_->taken) {
      return Joined<T>::threw(std::make_exception_ptr(std::logic_error("task result already taken")));
    }
    state_->taken = true;
    return std::move(*state_->result);
  }

  // The handle's end as a wait source (internal).
  detail::Source& source() const noexcept { return state_->finished; }

 private:
  template <class U>
  friend JoinHandle<U> spawn(const Executor& executor, Task<U> task);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  static Task<Joined<T>> join_impl(std::shared_ptr<detail::TaskState<T>> state) {
    {
      detail::Wait wait;
      wait.arm(state->finished);
      co_await wait.fired();
    }
    co_return state->take();
  }

  static Task<std::optional<Joined<T>>> join_or_cancel(std::shared_ptr<detail::TaskState<T>> state,
                                                       CancellationToken token) {
    {
      detail::TokenSource cancelled(token);
      detail::Wait wait;
      wait.arm(cancelled);
      wait.arm(state->finished);
      co_await wait.fired();
    }
    if (token.is_cancelled()) co_return std::nullopt;
    co_return state->take();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on `executor` at once (it is queued, not run inline).
template <class T>
JoinHandle<T> spawn(const Executor& executor, Task<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  detail::spawn_detached(executor, detail::run_task<T>(detail::TaskFinisher<T>(state), std::move(task)));
  return JoinHandle<T>(std::move(state));
}

// Runs the blocking function `fn` on `pool` (the blocking pool's executor) and resumes the caller
// on its own executor with fn's value; an exception thrown by fn is rethrown to the caller. The
// caller waits for fn in every case: blocking work is never left behind.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(Executor pool, F fn) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_on(std::move(pool), [&fn, &error] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> out;
    co_await detail::run_on(std::move(pool), [&fn, &out, &error] {
      try {
        out.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    co_return std::move(*out);
  }
}

}  // namespace kovra::async
