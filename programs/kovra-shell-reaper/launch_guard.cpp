#include "launch_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "child_start.hpp"
#include "child_wait.hpp"
#include "descendants.hpp"

namespace kovra::reaper {
namespace {

void tell(int start, int error) {
  ssize_t written = -1;
  do {
    written = ::write(start, &error, sizeof error);
  } while (written < 0 && errno == EINTR);
  ::close(start);
}

// Whatever the owner placed for the program stays the program's alone: the guard keeps none of
// it, so a pipe's end is seen when the program and its own children close it.
bool drop_inherited(int owner) {
  if (::close_range(0, static_cast<unsigned>(owner - 1), 0) != 0) return false;
  for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
    if (::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) return false;
  }
  return true;
}

// Leaves as the program left: its exit status, or the signal that ended it (without a core).
[[noreturn]] void leave_as(int status) {
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), signal);
  _exit(128 + signal);
}

// Until the program ends, or the owner does: then everything below the guard ends first.
[[noreturn]] void watch(int owner, Watched& program) {
  (void)wait_reaping(owner, program);
  if (!program.reaped) end_descendants(program);
  leave_as(program.reaped ? program.status : W_EXITCODE(0, SIGKILL));
}

}  // namespace

void guard(int owner, int start, char** program) {
  if (::fcntl(owner, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(start, F_SETFD, FD_CLOEXEC) != 0) _exit(kCannotStart);
  if (!become_subreaper()) {
    tell(start, errno);
    _exit(kCannotStart);
  }
  // Held back from the start, so that no end of the program is missed before the guard listens.
  sigset_t original;
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &children, &original);
  Watched watched;
  const int error = start_child(program[0], program + 1, {&original, true}, watched.pid);
  // The owner may die before it reads the report: the write then fails, and the guard goes on to
  // find the owner gone. Left at its default, that write's SIGPIPE would end the guard and, through
  // the program's death signal, the program, leaving what the program started to no one (a
  // sandbox's first process waiting for a signal from bubblewrap that never comes). Set only now,
  // so that the program keeps its default.
  ::signal(SIGPIPE, SIG_IGN);
  tell(start, error);
  if (error != 0) _exit(kCannotStart);
  if (!drop_inherited(owner)) end_descendants(watched);
  watch(owner, watched);
}

}  // namespace kovra::reaper
