#pragma once
// The whole of what a shell worker does: checks its configuration, the task grant, the execution
// lease and the identity of the granted folder; runs the account's shell with the command in a
// process group of its own, confined by the sandbox unless the grant asks for the host shell;
// watches the lease and the shell until one of them ends; kills the whole group; and answers the
// shell's exit code, 128 when a signal ended it, or 125 when the lease ended first.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra::tools_shell::runner {

// The one line a refusing worker writes on its standard error; the refusal's words stay inside.
inline constexpr std::string_view kRejectedLine =
    "Shell worker rejected execution; verify project grant and sandbox availability.\n";
inline constexpr std::uint8_t kLeaseEnded = 125;
inline constexpr std::uint8_t kRejected = 126;
inline constexpr std::uint8_t kSignalled = 128;
inline constexpr std::size_t kMaxCommandBytes = 20000;

struct Options {
  // The program that runs the shell inside the sandbox and reports how it ended.
  std::string reaper;
  // The runtime's own state, hidden from sandboxed commands.
  std::vector<std::string> masked;
  // The account's login shell; the account database's when empty.
  std::function<std::string()> account_shell;
  // Whether the sandbox can run here; the cached probe when empty.
  std::function<bool()> sandbox_available;
  // A test tree's hold of the command's first process between its fork and its exec: the FIFO it
  // opens before it runs (programs::Command::hold_before_exec). Empty: none.
  std::string hold_start;
};

// Runs the configuration's command once; an error is a refusal (exit status 126).
Result<std::uint8_t> run(std::string_view config, const Options& options);

// The shell's own options, chosen by the last component of its path.
std::vector<std::string> shell_options(std::string_view shell);

// Tells a worker that its owner's probe found the sandbox working.
inline constexpr std::string_view kSandboxProbed = "--sandbox-probed";

// A test tree's worker argument: `--hold-start FIFO` holds the command's first process between its
// fork and its exec until a writer opens the FIFO. A test tree's runtime passes it while its
// environment names the FIFO in KOVRA_TEST_SHELL_START_HOLD; other trees neither pass nor read it.
inline constexpr std::string_view kHoldStart = "--hold-start";
inline constexpr const char* kHoldStartVariable = "KOVRA_TEST_SHELL_START_HOLD";

// The worker's arguments after `--shell-worker`: the configuration, then `--mask PATH` pairs and
// `--sandbox-probed` (and a test tree's `--hold-start FIFO`).
struct WorkerArguments {
  std::string config;
  std::vector<std::string> masked;
  bool sandbox_probed = false;
  std::string hold_start;
};
WorkerArguments worker_arguments(int argc, char** argv);

// The `--shell-worker` mode of the program: runs, reports a refusal on standard error, and answers
// the exit status. `reaper` is the reaper program beside the running executable.
int worker_main(int argc, char** argv, std::string reaper);

}  // namespace kovra::tools_shell::runner
