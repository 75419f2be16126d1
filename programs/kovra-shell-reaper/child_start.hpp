#pragma once
// Starting the one program a reaper runs.

#include <signal.h>
#include <sys/types.h>

namespace kovra::reaper {

inline constexpr int kCannotStart = 127;

struct ChildStart {
  const sigset_t* mask = nullptr;  // the child's signal mask; this process's own when none
  bool dies_with_parent = false;   // killed when this process dies; never started once it has
};

// Starts `path` with `argv` and this process's environment as its child; 0 once it runs, else
// the error number, the child then reaped (an exec failure comes back through a pipe that closes
// on a successful exec).
int start_child(const char* path, char* const* argv, ChildStart how, pid_t& child);

}  // namespace kovra::reaper
