#include <algorithm>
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
    const std::size_t n = thread_count(options);
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back([this] { context.run(); });
  }

  static std::size_t thread_count(const RuntimeOptions& options) {
    if (options.threads != 0) return options.threads;
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
  }

  void join_threads() {
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    blocking.join();
  }

  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  boost::asio::thread_pool blocking;
  std::shared_ptr<const Clock> clock;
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
