// The sandboxed shell: a confined `true` from the worker's start of the sandbox to the shell's
// reaped end, the same through the whole worker program (its own start-up included), 100 short
// commands in a row, and the rate at which a confined command's output leaves the sandbox.
//
// A worker is one run of the runner: the runner's part is measured in a forked child that calls
// it directly, so that the program's own start-up (its shared libraries) is reported apart.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>

#include "bench_support.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/platform/sandbox.hpp"
#include "kovra/tools_files/shell_config.hpp"
#include "kovra/tools_shell/runner.hpp"

namespace kovra::bench {
namespace {

struct Task {
  Folder folder;
  std::string config;

  explicit Task(std::string command) {
    const auto workspace = folder.path() / "ws";
    std::filesystem::create_directory(workspace);
    tools_files::WorkerConfig out;
    out.root = workspace.string();
    struct stat st {};
    ::stat(out.root.c_str(), &st);
    out.device = static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev));
    out.inode = st.st_ino;
    out.command = std::move(command);
    out.sandbox = true;
    out.owner_pid = static_cast<std::uint32_t>(::getpid());
    out.owner_start = *tools_files::process_start_us(::getpid());
    out.lease_path = (folder.path() / "kovra-exec-lease-bench").string();
    out.lease_token = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    std::ofstream(out.lease_path) << out.lease_token;
    config = out.to_text();
  }
};

tools_shell::runner::Options options() {
  tools_shell::runner::Options out;
  out.reaper = KOVRA_SHELL_REAPER;
  out.account_shell = [] { return std::string("/bin/sh"); };
  return out;
}

// Runs the runner in a child whose output goes to `output` (or /dev/null); answers its status.
int run_child(const std::string& config, int output = -1) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int sink = output >= 0 ? output : ::open("/dev/null", O_WRONLY);
    ::dup2(sink, STDOUT_FILENO);
    ::dup2(sink, STDERR_FILENO);
    auto ended = tools_shell::runner::run(config, options());
    _exit(ended ? *ended : 126);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_SandboxedTrue(benchmark::State& state) {
  if (!platform::Sandbox::available()) return state.SkipWithError("bubblewrap cannot run here");
  Task task("true");
  for (auto _ : state) check(run_child(task.config) == 0, "sandboxed true failed");
}
BENCHMARK(BM_SandboxedTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The worker as the runtime starts it: the program, its --shell-worker mode with the arguments
// the runtime adds (a masked state folder, its own probe's verdict), the sandbox.
void BM_WorkerProgramTrue(benchmark::State& state) {
  if (!platform::Sandbox::available()) return state.SkipWithError("bubblewrap cannot run here");
  Task task("true");
  const std::string state_folder = (task.folder.path() / "state").string();
  std::filesystem::create_directory(state_folder);
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) {
      const int sink = ::open("/dev/null", O_WRONLY);
      ::dup2(sink, STDOUT_FILENO);
      ::dup2(sink, STDERR_FILENO);
      ::execl(KOVRA_RUNTIME_PROGRAM, KOVRA_RUNTIME_PROGRAM, "--shell-worker", task.config.c_str(), "--mask",
              state_folder.c_str(), tools_shell::runner::kSandboxProbed.data(), nullptr);
      _exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "worker program failed");
  }
}
BENCHMARK(BM_WorkerProgramTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_HundredShortCommands(benchmark::State& state) {
  if (!platform::Sandbox::available()) return state.SkipWithError("bubblewrap cannot run here");
  Task task("echo hi");
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) check(run_child(task.config) == 0, "command failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_HundredShortCommands)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kovra::bench::sized(3, 1));

void BM_SandboxOutput(benchmark::State& state) {
  if (!platform::Sandbox::available()) return state.SkipWithError("bubblewrap cannot run here");
  constexpr std::size_t kBytes = 64 << 20;
  Task task("head -c " + std::to_string(kBytes) + " /dev/zero");
  for (auto _ : state) {
    int pipe_fds[2];
    check(::pipe(pipe_fds) == 0, "pipe");
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      auto ended = tools_shell::runner::run(task.config, options());
      _exit(ended ? *ended : 126);
    }
    ::close(pipe_fds[1]);
    std::size_t total = 0;
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    check(total == kBytes, "output lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_SandboxOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kovra::bench::sized(5, 2));

}  // namespace
}  // namespace kovra::bench
