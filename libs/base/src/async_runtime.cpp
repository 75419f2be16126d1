#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "kovra/base/async/runtime.hpp"

namespace kovra::async {

namespace {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// Adds up to `count` threads that run `context`. Fewer threads than asked: the work still runs, on
// the threads there are.
void add_threads(std::vector<std::thread>& threads, boost::asio::io_context& context, std::size_t count) noexcept {
  try {
    threads.reserve(threads.size() + count);
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back([&context] { context.run(); });
  } catch (const std::exception&) {
  }
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options)
      : task_threads(thread_count(options)),
        context(static_cast<int>(task_threads)),
        work(boost::asio::make_work_guard(context)),
        blocking(static_cast<int>(std::max<std::size_t>(options.blocking_threads, 1))),
        blocking_work(boost::asio::make_work_guard(blocking)),
        lane(1),
        lane_work(boost::asio::make_work_guard(lane)),
        clock(steady_clock(context.get_executor())) {
    // One blocking thread exists before the constructor returns, as a pool of its own would; a
    // thread takes tens of microseconds to create, so the first task thread starts all the others
    // and the program's start need not wait for a dozen of them.
    add_threads(blocking_pool, blocking, 1);
    if (blocking_pool.empty()) throw std::runtime_error("no thread for the blocking pool");
    // Work sent to the lane waits for its one thread, so there is no lane without it.
    add_threads(lane_thread, lane, 1);
    if (lane_thread.empty()) {
      stop_blocking();
      throw std::runtime_error("no thread for the blocking lane");
    }
    const std::size_t more_blocking = std::max<std::size_t>(options.blocking_threads, 1) - 1;
    others_started.store(!options.defer_task_threads);
    try {
      starter = std::thread([this, more_blocking, defer = options.defer_task_threads] {
        add_threads(blocking_pool, blocking, more_blocking);
        if (!defer) add_threads(threads, context, task_threads - 1);
        context.run();
      });
    } catch (...) {
      stop_blocking();
      throw;
    }
  }

  // For a constructor that fails: ends the blocking threads it made.
  void stop_blocking() noexcept {
    blocking.stop();
    lane.stop();
    for (auto& thread : blocking_pool) thread.join();
    for (auto& thread : lane_thread) thread.join();
  }

  static std::size_t thread_count(const RuntimeOptions& options) {
    if (options.threads != 0) return options.threads;
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
  }

  // The held-back threads are started from a task thread, so that only task threads ever change
  // the list of the others.
  void start_task_threads() {
    if (others_started.exchange(true)) return;
    boost::asio::post(context, [this] { add_threads(threads, context, task_threads - 1); });
  }

  void join_threads() {
    // The starter is done with both lists only once it has ended; the blocking pool ends last, as
    // the tasks may hand it work until they end.
    if (starter.joinable()) starter.join();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    blocking_work.reset();
    lane_work.reset();
    for (auto& thread : blocking_pool) {
      if (thread.joinable()) thread.join();
    }
    for (auto& thread : lane_thread) {
      if (thread.joinable()) thread.join();
    }
  }

  std::size_t task_threads;
  boost::asio::io_context context;
  std::optional<WorkGuard> work;
  boost::asio::io_context blocking;
  std::optional<WorkGuard> blocking_work;
  boost::asio::io_context lane;
  std::optional<WorkGuard> lane_work;
  std::shared_ptr<const Clock> clock;
  std::atomic<bool> others_started{false};
  std::vector<std::thread> blocking_pool;
  std::vector<std::thread> lane_thread;  // its one thread, made before the constructor returns
  std::thread starter;
  std::vector<std::thread> threads;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() { stop(); }

void Runtime::start_task_threads() { impl_->start_task_threads(); }

Executor Runtime::executor() const { return impl_->context.get_executor(); }

Executor Runtime::blocking_executor() const { return impl_->blocking.get_executor(); }

Executor Runtime::lane_executor() const { return impl_->lane.get_executor(); }

const std::shared_ptr<const Clock>& Runtime::clock() const noexcept { return impl_->clock; }

void Runtime::release() { impl_->work.reset(); }

void Runtime::join() {
  release();
  impl_->join_threads();
}

void Runtime::stop() {
  impl_->context.stop();
  impl_->blocking.stop();
  impl_->lane.stop();
  impl_->join_threads();
}

}  // namespace kovra::async
