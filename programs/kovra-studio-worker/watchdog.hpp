#pragma once
// The thread that makes the deadline real: the engine checks for an interrupt only when asked,
// so this thread waits for the deadline to pass and then asks. It never touches JavaScript. A
// deadline still standing `grace` after that means the JavaScript thread is stuck where no
// interrupt reaches; the thread then calls `stuck`, which ends the worker.

#include <functional>
#include <thread>

#include "action_deadline.hpp"

namespace kovra::studio_worker {

class Watchdog {
 public:
  Watchdog(ActionDeadline& deadline, std::function<void()> request_interrupt, ActionDeadline::Clock::duration grace,
           std::function<void()> stuck);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  ActionDeadline& deadline_;
  std::thread thread_;
};

}  // namespace kovra::studio_worker
