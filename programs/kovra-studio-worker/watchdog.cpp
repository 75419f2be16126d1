/*
 * Loops on one thread over waiting, interrupting and checking for a stuck deadline, until the
 * deadline is shut down or `stuck` has been called once.
 */
#include "watchdog.hpp"

namespace kovra::studio_worker {

Watchdog::Watchdog(ActionDeadline& deadline, std::function<void()> request_interrupt,
                   ActionDeadline::Clock::duration grace, std::function<void()> stuck)
    : deadline_(deadline),
      thread_([&deadline, request_interrupt = std::move(request_interrupt), grace, stuck = std::move(stuck)] {
        while (deadline.wait_until_passed()) {
          request_interrupt();
          if (deadline.stuck_after(grace)) {
            stuck();
            return;
          }
        }
      }) {}

// The shutdown comes before the join because the thread may still be waiting on the deadline.
Watchdog::~Watchdog() {
  deadline_.shut_down();
  thread_.join();
}

}  // namespace kovra::studio_worker
