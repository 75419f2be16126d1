#pragma once
// The sandbox sandboxed shell commands run in. The runner describes a command in the form of the
// system sandbox (`sandbox-exec -p PROFILE -D WORKSPACE=... -D USER_TEMP=... -D USER_CACHE=...
// SHELL ...`); this module accepts only the two known task profiles, fails closed on anything
// else, and turns the description into a bubblewrap command line that enforces the profile:
// the computer readable as the account reads it, writes only in the workspace, the account's
// temporary and cache folders, /dev/null and /dev/zero; no lease file, no state of the runtime,
// no service manager, display or session bus; the network only when the profile grants it; its
// own process and IPC namespaces, so nothing it starts outlives the task.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/fd.hpp"
#include "kovra/base/result.hpp"

namespace kovra::platform {

inline constexpr std::string_view kSystemSandboxProgram = "/usr/bin/sandbox-exec";
inline constexpr std::string_view kBubblewrapProgram = "/usr/bin/bwrap";

// The task profile: the base text, and after one line feed the network block when the grant
// allows the network.
std::string task_profile(bool network);

// The system sandbox's command line for `shell_command` (the shell's path, its options, "-c" and
// the command), the program first.
std::vector<std::string> sandbox_command(std::string_view profile, std::string_view workspace,
                                         std::string_view user_temp, std::string_view user_cache,
                                         const std::vector<std::string>& shell_command);

// What the command line does not say and the Linux sandbox needs.
struct SandboxMounts {
  int workspace_fd = -1;              // the verified workspace folder, mounted by descriptor
  std::string task_folder;            // the task's own temporary folder, inside USER_TEMP
  std::string lease_path;             // the task's execution lease file: never reachable
  std::vector<std::string> masked;    // the runtime's own state (database, keys, tokens): hidden
  std::vector<std::string> readable;  // read-only folders lent to the command
  std::string reaper;                 // runs the shell inside and reports how it ended
  int status_fd = -1;                 // where the reaper writes "E<code>" or "S<signal>"
};

// A bubblewrap command line and the descriptors its process must inherit.
struct SandboxLaunch {
  std::vector<std::string> argv;
  std::vector<int> inherited;  // besides 0, 1 and 2
  bool network = false;
  Fd filter;  // the system-call filter of a command without the network
};

// How the reaper reports the shell's end on its status descriptor.
struct ReaperReport {
  bool signalled = false;
  int value = 0;  // the exit code, or the signal number
};
// "E<code>" or "S<signal>"; none for anything else.
std::optional<ReaperReport> read_reaper_report(std::string_view text);

// What the check of bubblewrap found: whether it runs here, and when it does not, why.
enum class SandboxState { available, unavailable, timed_out };
struct SandboxCheck {
  SandboxState state = SandboxState::unavailable;
  // For an unavailable one: what failed ("program missing", "cannot start", "exit status 1",
  // "signal 9"), and what the system or bubblewrap said of it (its first line on stderr), bounded.
  std::string reason;
  std::string detail;
  std::chrono::milliseconds took{0};   // how long the check ran
  std::chrono::milliseconds limit{0};  // how long it may run
};

class Sandbox {
 public:
  // Whether bubblewrap runs here: the program exists and a confined `true` succeeds within a few
  // seconds. Probed once per process; false forever after a failed or overdue probe.
  static bool available();
  // The same check's whole answer, made at the same single time.
  static const SandboxCheck& check();

  // The bubblewrap launch of `command` (the system sandbox's form). Refuses a command that is not
  // in that form, a profile that is not one of the two known texts, relative or missing folders,
  // and a workspace that is the lease's own folder.
  static Result<SandboxLaunch> launch(const std::vector<std::string>& command, const SandboxMounts& mounts);
};

}  // namespace kovra::platform
