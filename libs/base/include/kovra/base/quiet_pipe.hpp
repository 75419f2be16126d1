#pragma once
// SIGPIPE held back on this thread while it writes to a child that may be gone, and any that came
// taken before the mask goes: a child that ends before reading its input is no failure of ours (its
// exit status tells) and must not end the process.

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace kovra {

class QuietPipe {
 public:
  QuietPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~QuietPipe() {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t before_{};
};

}  // namespace kovra
