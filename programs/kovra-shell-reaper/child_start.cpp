/*
 * Forks, then blocks on a pipe that tells the two outcomes apart: a successful exec closes the
 * write end and the parent reads zero bytes, while a failure arrives as an error number and the
 * child is reaped before returning.
 */
#include "child_start.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kovra::reaper {

int start_child(const char* path, char* const* argv, ChildStart how, pid_t& child) {
  int failed[2];
  if (::pipe2(failed, O_CLOEXEC) != 0) return errno;
  // Taken before the fork: once the parent dies the child is reparented, and getppid() no longer
  // matches.
  const pid_t parent = ::getpid();
  child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(failed[0]);
    ::close(failed[1]);
    return error;
  }
  if (child == 0) {
    if (how.mask != nullptr) ::sigprocmask(SIG_SETMASK, how.mask, nullptr);
    // Reported when the death signal cannot be set or the parent is already gone.
    int error = ESRCH;
    // The parent may have been killed before the death signal was set: then nothing may start.
    if (!how.dies_with_parent || (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0 && ::getppid() == parent)) {
      ::execve(path, argv, environ);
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

}  // namespace kovra::reaper
