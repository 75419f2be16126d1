#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kovra/base/async/runtime.hpp"

namespace kovra::async {

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options)
      : context(static_cast<int>(thread_count(options))),
        work(boost::asio::make_work_guard(context)),
        blocking(std::max<std::size_t>(options.blocking_threads, 1)),
        clock(steady_clock(context.get_executor())) {
    // The first task thread starts the others: a thread takes tens of microseconds to create,
    // and the program's start need not wait for a dozen of them.
    starter = std::thread([this, n = thread_count(options)] {
      start_others(n - 1);
      context.run();
    });
  }

  void start_others(std::size_t count) noexcept {
    try {
      threads.reserve(count);
      for (std::size_t i = 0; i < count; ++i) threads.emplace_back([this] { context.run(); });
    } catch (const std::exception&) {
      // Fewer threads than asked: the tasks still run, on the threads there are.
    }
  }

  static std::size_t thread_count(const RuntimeOptions& options) {
    if (options.threads != 0) return options.threads;
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
  }

  void join_threads() {
    // The starter is done with the list of the others only once it has ended.
    if (starter.joinable()) starter.join();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    blocking.join();
  }

  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  boost::asio::thread_pool blocking;
  std::shared_ptr<const Clock> clock;
  std::thread starter;
  std::vector<std::thread> threads;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() { stop(); }

Executor Runtime::executor() const { return impl_->context.get_executor(); }

Executor Runtime::blocking_executor() const { return impl_->blocking.get_executor(); }

const std::shared_ptr<const Clock>& Runtime::clock() const noexcept { return impl_->clock; }

void Runtime::join() {
  impl_->work.reset();
  impl_->join_threads();
}

void Runtime::stop() {
  impl_->context.stop();
  impl_->blocking.stop();
  impl_->join_threads();
}

}  // namespace kovra::async
