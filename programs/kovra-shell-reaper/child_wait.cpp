#include "child_wait.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace kovra::reaper {

bool wait_reaping(int owner, Watched& watched) {
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  const int ended = ::signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
  if (ended < 0) return false;
  // Reaped before each wait: a child that ended before the descriptor existed signalled nothing
  // it could read.
  while (reap_ended(watched) && !watched.reaped) {
    pollfd fds[2] = {{owner, POLLIN, 0}, {ended, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    signalfd_siginfo drained[8];
    while (::read(ended, drained, sizeof drained) > 0) {
    }
  }
  ::close(ended);
  return true;
}

}  // namespace kovra::reaper
