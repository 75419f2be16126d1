// kovra-shell-reaper [--owner FD --hold FD] STATUS_FD PROGRAM [ARG...]
// kovra-shell-reaper --guard OWNER_FD START_FD PROGRAM ARGV0 [ARG...]
//
// Runs PROGRAM and writes how it ended on STATUS_FD: "E<code>" when it exited, "S<signal>" when a
// signal ended it. A sandbox's own first process folds a signal into an exit status of 128 + n,
// which cannot be told from a command that exits with that status; this report can. Exits 0 once
// the report is written; 127, with no report, when PROGRAM cannot start.
//
// A command of the account's own shell has no sandbox that dies with its worker. There the reaper
// makes and leads the command's process group, is the subreaper of everything the command starts,
// and gets two more descriptors. --owner is the read end of a pipe whose write end only the worker
// holds: when it closes, the worker is gone however it ended, or has withdrawn the command. Then, and when
// the shell ends, the reaper ends every process below it, those that left the group or the session
// too, and leaves only once none is left, so nothing of the command outlives its worker. --hold is
// the command's lease file: the reaper keeps a read lock on it while it lives, which tells the
// runtime's next start that a process of the command may still run, and which group.
//
// --guard is the launch guard (launch_guard.hpp) of the runtime's other programs.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "child_start.hpp"
#include "child_wait.hpp"
#include "descendants.hpp"
#include "launch_guard.hpp"

namespace {

using kovra::reaper::kCannotStart;

bool descriptor(const char* text, int& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 3 || value > 65535) return false;
  out = static_cast<int>(value);
  return true;
}

// None of the reaper's own descriptors reaches PROGRAM.
bool close_on_exec(int fd) { return fd < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

bool hold_lease(int fd) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

// Waits for the child's end. With an owner, the child's end or the owner's ends everything below
// the reaper, and the child's status is the one that sweep reaped; while the child runs, every
// orphan it leaves is reaped as it ends.
bool wait_for(pid_t child, int owner, int& status) {
  if (owner < 0) {
    while (::waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  kovra::reaper::Watched watched;
  watched.pid = child;
  const bool waited = kovra::reaper::wait_reaping(owner, watched);
  kovra::reaper::end_descendants(watched);
  status = watched.status;
  return watched.reaped && waited;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 5 && std::strcmp(argv[1], "--guard") == 0) {
    int owner = -1;
    int start = -1;
    if (!descriptor(argv[2], owner) || !descriptor(argv[3], start)) return kCannotStart;
    kovra::reaper::guard(owner, start, argv + 4);
  }
  int owner = -1;
  int hold = -1;
  int at = 1;
  if (argc > 5 && std::strcmp(argv[1], "--owner") == 0 && std::strcmp(argv[3], "--hold") == 0) {
    if (!descriptor(argv[2], owner) || !descriptor(argv[4], hold)) return kCannotStart;
    at = 5;
  }
  int report = -1;
  if (argc < at + 2 || !descriptor(argv[at], report)) return kCannotStart;
  if (!close_on_exec(report) || !close_on_exec(owner) || !close_on_exec(hold)) return kCannotStart;
  // The worker starts the reaper in its own group, which a kill of a stuck worker ends: the reaper
  // makes the command's group itself, once it runs and answers for what the command starts, and
  // before the lock that names it as that group's leader.
  if (owner >= 0 && ::setpgid(0, 0) != 0) return kCannotStart;
  if (hold >= 0 && !hold_lease(hold)) return kCannotStart;
  if (owner >= 0 && !kovra::reaper::become_subreaper()) return kCannotStart;
  // With an owner, the ends of children are read from a descriptor: held back from the start, so
  // that none is missed before the reaper listens, and never held back from the command.
  sigset_t original;
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  if (owner >= 0) ::sigprocmask(SIG_BLOCK, &children, &original);
  pid_t child = -1;
  const kovra::reaper::ChildStart how{owner >= 0 ? &original : nullptr, false};
  if (kovra::reaper::start_child(argv[at + 1], argv + at + 1, how, child) != 0) return kCannotStart;
  ::close(STDIN_FILENO);
  int status = 0;
  if (!wait_for(child, owner, status)) return kCannotStart;
  char text[16];
  const int length = WIFSIGNALED(status) ? std::snprintf(text, sizeof text, "S%d", WTERMSIG(status))
                                         : std::snprintf(text, sizeof text, "E%d", WEXITSTATUS(status));
  ssize_t written = -1;
  do {
    written = ::write(report, text, static_cast<std::size_t>(length));
  } while (written < 0 && errno == EINTR);
  return written == length ? 0 : kCannotStart;
}
