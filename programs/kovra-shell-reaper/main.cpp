// kovra-shell-reaper STATUS_FD PROGRAM [ARG...]
//
// Runs PROGRAM inside the command sandbox and writes how it ended on STATUS_FD: "E<code>" when
// it exited, "S<signal>" when a signal ended it. The sandbox's own first process folds a signal
// into an exit status of 128 + n, which cannot be told from a command that exits with that
// status; this report can. Exits 0 once the report is written, 127 when PROGRAM cannot start.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 127;
  char* end = nullptr;
  const long status_fd = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || status_fd < 3 || status_fd > 65535) return 127;
  const int report = static_cast<int>(status_fd);
  const pid_t child = ::fork();
  if (child < 0) return 127;
  if (child == 0) {
    ::close(report);
    ::execv(argv[2], argv + 2);
    _exit(127);
  }
  ::close(STDIN_FILENO);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  char text[16];
  const int length = WIFSIGNALED(status) ? std::snprintf(text, sizeof text, "S%d", WTERMSIG(status))
                                         : std::snprintf(text, sizeof text, "E%d", WEXITSTATUS(status));
  ssize_t written = -1;
  do {
    written = ::write(report, text, static_cast<std::size_t>(length));
  } while (written < 0 && errno == EINTR);
  return written == length ? 0 : 127;
}
