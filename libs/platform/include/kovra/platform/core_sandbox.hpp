#pragma once
// The sandbox a Studio core runs in. A core's command comes in the system sandbox's form
// (`sandbox-exec -p PROFILE /usr/bin/env -i NAME=VALUE... PROGRAM ARGS...`); the profile is read
// back (core_profile.hpp) and becomes a bubblewrap command line that shows the core nothing but
// the system's libraries, its loader cache and time-zone data, /usr/bin/env, its package and
// executable (read-only), its data folder (read-write) and the folders the person granted, with a
// minimal /dev and a fresh /proc; no network, new user, PID, IPC and UTS namespaces, no user
// namespaces inside, no capabilities, a session of its own, death with its parent and the core's
// system-call filter (no sockets, no tracing, namespaces, mounts, keys, BPF, io_uring and the
// like). No temporary folder exists: the core works in its data folder. Without a working
// bubblewrap nothing is started.

#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/fd.hpp"
#include "kovra/base/result.hpp"

namespace kovra::platform {

// The code of the refusal when bubblewrap does not run here: the person's answer (install it, allow
// user namespaces) differs from any other failure to start a core, so the code travels up as it is.
inline constexpr std::string_view kSandboxUnavailable = "sandbox_unavailable";

// Where the started process must find the system-call filter: the launch names this descriptor.
inline constexpr int kCoreFilterFd = 3;

struct CoreSandboxLaunch {
  std::vector<std::string> argv;  // bubblewrap first
  Fd filter;                      // to be the child's descriptor kCoreFilterFd; no other is passed
};

class CoreSandbox {
 public:
  // Refuses ("sandbox_refused") a command that is not a core's, a profile that is not a core
  // profile, a path it names that is not a folder or file, and ("sandbox_unavailable") any
  // command when bubblewrap does not run here (`Sandbox::available`).
  static Result<CoreSandboxLaunch> launch(const std::vector<std::string>& command);
  // The same with the availability given, for the refusals' own tests.
  static Result<CoreSandboxLaunch> launch(const std::vector<std::string>& command, bool available);
};

}  // namespace kovra::platform
