#pragma once
// What the worker says when it must end from the watchdog's thread: its JavaScript thread is stuck
// where no interrupt reaches (a system call inside a host function, a wait inside SQLite) well past
// its deadline. The JavaScript thread arms the words of the phase it runs before it sets each
// deadline (the load's verdict, a call's reply); the watchdog writes them and ends the process, so
// the runtime gets its answer and starts a new core for the next call.

#include <mutex>
#include <string>

#include "kovra/studio_worker_host/lines.hpp"

namespace kovra::studio_worker {

class LastWords {
 public:
  // `out_line` goes to standard output as one line, `err_text` to standard error as it is; either
  // may be empty. The process then exits with `status`.
  void arm(std::string out_line, std::string err_text, int status);
  void disarm();

  // Writes what is armed and ends the process at once, without unwinding the thread that is stuck.
  [[noreturn]] void say_and_exit(studio_worker_host::LineSink& out);

 private:
  std::mutex mutex_;
  std::string out_line_;
  std::string err_text_;
  int status_ = 1;
};

}  // namespace kovra::studio_worker
