#pragma once
// The one way this system starts a child process of its own. The child gets exactly what its
// command names: the program at an absolute path (never looked up), its arguments, its whole
// environment (nothing of this process's own unless the caller copies it), its standard streams,
// the few further descriptors it is handed at fixed numbers and nothing else, every signal at its
// default and none blocked, and by default a process group of its own, so that its owner can end
// it with everything it started. The answer holds a pidfd, which names the child without the race
// of a pid that another process may take once the child is reaped; killing and reaping remain the
// owner's, on every way out.
//
// A program that names a launch guard (`guard_children_with`) starts its children under it: the
// guard runs the child and stands for it (its exit status or signal, its group), and when this
// process dies, however it dies, the guard ends the child and everything the child started, in its
// group or not. The child dies with its guard.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/fd.hpp"
#include "kovra/base/result.hpp"

namespace kovra::programs {

// Where a standard stream of the child comes from, when it is not a descriptor of the caller's.
inline constexpr int kNullDevice = -1;  // the null device
inline constexpr int kInherited = -2;   // this process's own stream of the same number

// A descriptor of the caller's that the child finds at `at` (3 or more).
struct Placed {
  int fd = -1;
  int at = -1;
};

struct Command {
  std::filesystem::path program;         // absolute
  std::vector<std::string> argv;         // argv[0] first; the program's path when empty
  std::vector<std::string> environment;  // "NAME=value", the child's whole environment
  int input = kNullDevice;
  int output = kNullDevice;
  int errors = kNullDevice;
  std::vector<Placed> placed;
  // The child's working folder: an open folder when `directory_fd` is set, else `directory`, else
  // this process's own.
  int directory_fd = -1;
  std::optional<std::filesystem::path> directory;
  bool own_group = true;  // false: the child stays in this process's group
  // false: the child runs without the guard; for a child that ends by itself within moments of
  // this process's death, and whose own pid must name it.
  bool guarded = true;
  // A test tree's hold: a FIFO the child opens for reading after everything else is set up and
  // before it runs the program, which keeps the child between fork and exec (and its parent in
  // the spawn) until a writer opens the FIFO. Empty: none.
  std::string hold_before_exec;
};

struct Child {
  pid_t pid = -1;
  Fd pidfd;
};

// Starts the child. A failure to start (the program missing or not executable included) is the
// operating system's error, and nothing runs.
Result<Child> spawn(const Command& command);

// Whether the child that `pidfd` names has ended by `deadline`. The child is left unreaped, for its
// owner to reap (after killing its group, when it did not end). A failure of the wait itself
// reads as not ended.
bool ended_by(int pidfd, std::chrono::steady_clock::time_point deadline);

// Every later guarded child of this process starts under the guard program at `guard` (absolute),
// which is then needed: without it no guarded child starts. Called once, before the first child: a
// second call ends the children the first one guards.
void guard_children_with(std::filesystem::path guard);

// This process's own environment, for the few children that must see it whole.
std::vector<std::string> own_environment();

}  // namespace kovra::programs
