#include "launch_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "descendants.hpp"

extern char** environ;

namespace kovra::reaper {
namespace {

constexpr int kCannotStart = 127;

void tell(int start, int error) {
  ssize_t written = -1;
  do {
    written = ::write(start, &error, sizeof error);
  } while (written < 0 && errno == EINTR);
  ::close(start);
}

// The program as this process's child, dying with it; its exec failure comes back through a pipe
// that closes on a successful exec. The child's error number, or 0 once it runs.
int start_program(char** program, const sigset_t& mask, pid_t& child) {
  int failed[2];
  if (::pipe2(failed, O_CLOEXEC) != 0) return errno;
  const pid_t guard = ::getpid();
  child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(failed[0]);
    ::close(failed[1]);
    return error;
  }
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    int error = ESRCH;
    // The guard may have been killed before the death signal was set: then nothing may start.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0 && ::getppid() == guard) {
      ::execve(program[0], program + 1, environ);
      error = errno;
    }
    (void)!::write(failed[1], &error, sizeof error);
    _exit(kCannotStart);
  }
  ::close(failed[1]);
  int error = 0;
  ssize_t got = -1;
  do {
    got = ::read(failed[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(failed[0]);
  if (got == 0) return 0;
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return got == static_cast<ssize_t>(sizeof error) && error != 0 ? error : ECHILD;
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
  const int ended = [] {
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    return ::signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
  }();
  while (ended >= 0 && reap_ended(program) && !program.reaped) {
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
  const int error = start_program(program, original, watched.pid);
  tell(start, error);
  if (error != 0) _exit(kCannotStart);
  if (!drop_inherited(owner)) end_descendants(watched);
  watch(owner, watched);
}

}  // namespace kovra::reaper
