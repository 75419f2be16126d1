#pragma once
// The thread that makes the deadline real: the engine checks for an interrupt only when asked,
// so this thread waits for the deadline to pass and then asks. It never touches JavaScript.

#include <functional>
#include <thread>

#include "action_deadline.hpp"

namespace kovra::studio_worker {

class Watchdog {
 public:
  Watchdog(ActionDeadline& deadline, std::function<void()> request_interrupt);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  ActionDeadline& deadline_;
  std::thread thread_;
};

}  // namespace kovra::studio_worker
