// A run's wait for the managed session: the session's latch, the run's stop and a deadline in one
// wait. A latch that has fired already fires as it is armed, so a session set just before the wait
// began is not missed.

#include "kovra/runtime/services/managed_session_wait.hpp"

#include "kovra/runtime/services/test_limits.hpp"

namespace kovra::runtime::services {

std::chrono::milliseconds managed_session_wait() {
  return test_limit(TestLimits::run, "session_wait_ms", kManagedSessionWait);
}

async::Task<SessionWait> wait_for_managed_session(const Credentials& credentials,
                                                  async::CancellationToken stop,
                                                  std::shared_ptr<const async::Clock> clock,
                                                  std::chrono::milliseconds limit) {
  async::detail::TokenSource stopped(stop);
  async::detail::TokenSource signed_in(credentials.signed_in());
  async::detail::SleepSource deadline(*clock, async::after(clock->now(), limit));
  async::detail::Wait wait;
  const auto stop_index = wait.arm(stopped);
  const auto session_index = wait.arm(signed_in);
  wait.arm(deadline);
  const auto fired = co_await wait.fired();
  if (fired == stop_index) co_return SessionWait::stopped;
  if (fired == session_index) co_return SessionWait::signed_in;
  co_return SessionWait::timed_out;
}

}  // namespace kovra::runtime::services
