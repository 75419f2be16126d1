#include "watchdog.hpp"

namespace kovra::studio_worker {

Watchdog::Watchdog(ActionDeadline& deadline, std::function<void()> request_interrupt)
    : deadline_(deadline), thread_([&deadline, request_interrupt = std::move(request_interrupt)] {
        while (deadline.wait_until_passed()) request_interrupt();
      }) {}

Watchdog::~Watchdog() {
  deadline_.shut_down();
  thread_.join();
}

}  // namespace kovra::studio_worker
