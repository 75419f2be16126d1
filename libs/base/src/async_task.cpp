#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "kovra/base/async/task.hpp"

namespace kovra::async::detail {

void spawn_detached(const Executor& executor, Task<void> task) {
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
}

Task<void> run_on(Executor executor, std::function<void()> job) {
  // Shared with the pool thread: the job's end is signalled after this frame may have resumed.
  auto done = std::make_shared<Event>();
  detail::Wait wait;
  wait.arm(*done);
  boost::asio::post(executor, [job = std::move(job), done] {
    job();
    done->set();
  });
  co_await wait.fired();
}

}  // namespace kovra::async::detail
