// The shell worker's run, step by step: checks, preparation, start, watch, end.

#include "kovra/tools_shell/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "kovra/base/fd.hpp"
#include "kovra/base/path_components.hpp"
#include "kovra/base/spawn.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/platform/process_group.hpp"
#include "kovra/platform/sandbox.hpp"
#include "kovra/tools_common/process.hpp"
#include "kovra/tools_files/shell_config.hpp"
#include "kovra/tools_shell/processes.hpp"

namespace kovra::tools_shell::runner {
namespace {

namespace process = tools_common::process;

constexpr std::string_view kLeaseRevoked = "Task execution lease revoked";

// The lease holds while the owner is the same live process and the lease file holds the token,
// byte for byte.
bool lease_valid(const tools_files::WorkerConfig& config) {
  auto start = tools_files::process_start_us(static_cast<std::int32_t>(config.owner_pid));
  if (!start || !processes::same_start(*start, config.owner_start)) return false;
  Fd file(::open(config.lease_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return false;
  auto text = fd::read_up_to(file.get(), config.lease_token.size() + 1);
  if (!text || !unicode::is_valid_utf8(*text)) return false;
  return *text == config.lease_token;
}

// The owner writes the token into the lease, created empty, once it has recorded this worker:
// until then the command waits, at most 10 s and only while the owner lives. The token may land
// between the read that found the lease empty and the look at its size: a lease that holds
// something is read again before it counts as revoked.
bool await_lease(const tools_files::WorkerConfig& config) {
  constexpr auto kHandoverLimit = std::chrono::seconds(10);
  constexpr auto kHandoverPoll = std::chrono::milliseconds(2);
  const auto deadline = std::chrono::steady_clock::now() + kHandoverLimit;
  while (!lease_valid(config)) {
    struct stat held {};
    if (::stat(config.lease_path.c_str(), &held) != 0) return false;
    if (held.st_size != 0) return lease_valid(config);
    auto start = tools_files::process_start_us(static_cast<std::int32_t>(config.owner_pid));
    if (!start || !processes::same_start(*start, config.owner_start)) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kHandoverPoll);
  }
  return true;
}

bool is_root_folder(std::string_view path) { return path_text::components(path).empty(); }

// Everything a started child needs: its command line and environment, the descriptors it is
// handed at their own numbers, and the workspace it starts in.
struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::vector<int> inherited;
  int workspace_fd = -1;
};

// Starts the program in the workspace folder, with the worker's own standard streams. It stays in
// the worker's group until it runs: a child caught between its fork and its exec ends with the
// worker's group. A host shell's reaper then makes the command's group itself, and the sandbox
// dies with the worker.
Result<pid_t> start_child(const Launch& launch, const std::string& hold) {
  programs::Command command;
  command.program = launch.argv.front();
  command.argv = launch.argv;
  command.environment = launch.environment;
  command.input = command.output = command.errors = programs::kInherited;
  for (int kept : launch.inherited) command.placed.push_back({kept, kept});
  command.directory_fd = launch.workspace_fd;
  command.own_group = false;
  command.hold_before_exec = hold;
  auto child = programs::spawn(command);
  if (!child) return Error::coded("shell_start_failed", "Could not start macOS host shell: " + child.error().message);
  return child->pid;
}

// The account's shell under the reaper, which leads its group and is the subreaper of all the
// command starts. The worker keeps the write end of the owner pipe: when the worker closes it, or
// however the worker ends, the reaper ends every process of the command. The reaper's lock on the
// lease lets the runtime's next start see the command still running.
struct HostShell {
  Fd owner_read;
  Fd owner_write;
  Fd lease;
};

Result<HostShell> prepare_host_shell(const tools_files::WorkerConfig& config) {
  HostShell out;
  int owner[2];
  if (::pipe2(owner, O_CLOEXEC) != 0) return fd::os_error(errno);
  out.owner_read = Fd(owner[0]);
  out.owner_write = Fd(owner[1]);
  out.lease = Fd(::open(config.lease_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!out.lease.valid()) return Error::coded("lease_revoked", kLeaseRevoked);
  return out;
}

struct Sandboxed {
  std::string workspace;
  std::string user_temp;
  std::string user_cache;
  std::string task_folder;
  std::string profile;
};

Result<Sandboxed> prepare_sandbox(const tools_files::WorkerConfig& config, const Options& options) {
  const bool available = options.sandbox_available ? options.sandbox_available() : platform::Sandbox::available();
  if (!available) return Error::coded("sandbox_unavailable", "Seatbelt is unavailable on this Mac");
  Sandboxed out;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(config.root, ec);
  if (ec) return fd::os_error(ec.value());
  out.workspace = canonical.string();
  if (is_root_folder(out.workspace)) return Error::coded("sandbox_needs_folder", "A sandboxed command needs a folder");
  KOVRA_TRY(out.user_temp, process::user_folder(process::UserFolder::temporary));
  KOVRA_TRY(out.user_cache, process::user_folder(process::UserFolder::cache));
  out.task_folder = out.user_temp + "/kovra-sandbox-" + tools_common::id();
  if (::mkdir(out.task_folder.c_str(), 0700) != 0) return fd::os_error(errno);
  out.profile = platform::task_profile(config.network);
  return out;
}

std::vector<std::string> environment_of(const tools_files::WorkerConfig& config, const Sandboxed* sandboxed) {
  std::vector<std::string> out;
  out.push_back("PATH=" + process::child_path());
  out.push_back("LANG=en_US.UTF-8");
  if (config.home) out.push_back("HOME=" + *config.home);
  if (sandboxed != nullptr) {
    const std::string cache = sandboxed->task_folder + "/cache";
    out.push_back("TMPDIR=" + sandboxed->task_folder);
    out.push_back("TMPPREFIX=" + sandboxed->task_folder + "/zsh");
    out.push_back("XDG_CACHE_HOME=" + cache);
    out.push_back("PIP_CACHE_DIR=" + cache + "/pip");
    out.push_back("npm_config_cache=" + cache + "/npm");
  }
  return out;
}

// Waits for the lease to end or the shell to exit; a failure of the wait itself is returned. The
// lease is read every 25 ms; the shell's end wakes the wait at once.
std::optional<Error> watch(const tools_files::WorkerConfig& config, pid_t pid, bool& lease_ended) {
  constexpr int kLeaseIntervalMs = 25;
  Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!ended.valid()) return fd::os_error(errno);
  while (true) {
    if (!lease_valid(config)) {
      lease_ended = true;
      return std::nullopt;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return fd::os_error(errno);
    }
    if (info.si_pid == pid) return std::nullopt;
    pollfd exit_ready{ended.get(), POLLIN, 0};
    if (::poll(&exit_ready, 1, kLeaseIntervalMs) < 0 && errno != EINTR) return fd::os_error(errno);
  }
}

// Waits for `pid` to exit, leaving it unreaped, for at most `limit_ms`; without a pidfd, for as
// long as it takes.
void await_exit_within(pid_t pid, int limit_ms) {
  Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!ended.valid()) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    return;
  }
  (void)programs::ended_by(ended.get(), std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms));
}

// Whether the group is gone after the kill: delivered, no such group, or (refused) nothing but
// the exited shell left in it.
bool group_gone(int kill_result, int kill_error, pid_t pid, bool lease_ok, bool watch_failed) {
  if (kill_result == 0 || kill_error == ESRCH) return true;
  if (kill_error != EPERM || !lease_ok || watch_failed) return false;
  auto members = platform::group_members(pid, 2);
  if (!members) return false;
  return members->empty() || (members->size() == 1 && members->front() == pid);
}

std::string read_report(int fd) {
  std::string out;
  char buffer[32];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0 && out.size() < 64) {
      out.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return out;
  }
}

}  // namespace

std::vector<std::string> shell_options(std::string_view shell) {
  const auto parts = path_text::components(shell);
  const std::string_view name = parts.empty() ? std::string_view() : parts.back();
  if (name == "zsh") return {"-f"};
  if (name == "bash") return {"--noprofile", "--norc"};
  return {};
}

Result<std::uint8_t> run(std::string_view text, const Options& options) {
  if (text.size() > tools_files::kMaxWorkerConfigBytes) {
    return Error::coded("config_too_large", "Worker configuration too large");
  }
  KOVRA_TRY(const tools_files::WorkerConfig config, tools_files::WorkerConfig::read(text));
  if (!config.sandbox && !config.network) {
    return Error::coded("host_shell_network", "The account shell needs the network grant");
  }
  KOVRA_TRY_VOID(process::validate_desktop_environment(config.desktop_environment, config.sandbox));
  if (config.root.empty() || config.root.front() != '/' || config.command.size() > kMaxCommandBytes) {
    return Error::coded("invalid_shell_config", "Invalid shell configuration");
  }
  if (!await_lease(config)) return Error::coded("lease_revoked", kLeaseRevoked);
  Fd workspace(::open(config.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!workspace.valid()) return fd::os_error(errno);
  KOVRA_TRY(const struct stat held, fd::status(workspace.get()));
  if (static_cast<std::uint64_t>(static_cast<std::int64_t>(held.st_dev)) != config.device ||
      static_cast<std::uint64_t>(held.st_ino) != config.inode) {
    return Error::coded("workspace_changed", "Granted project directory changed; select it again");
  }
  const std::string shell = options.account_shell ? options.account_shell() : process::account_shell();

  std::optional<Sandboxed> sandboxed;
  if (config.sandbox) {
    KOVRA_TRY(sandboxed, prepare_sandbox(config, options));
  }
  // The task folder goes on every way out, a refusal after its creation included.
  struct FolderRemoval {
    const std::optional<Sandboxed>& sandboxed;
    ~FolderRemoval() {
      if (!sandboxed) return;
      std::error_code ignored;
      std::filesystem::remove_all(sandboxed->task_folder, ignored);
    }
  } removal{sandboxed};
  std::vector<std::string> shell_command{shell};
  for (auto& option : shell_options(shell)) shell_command.push_back(std::move(option));
  shell_command.emplace_back("-c");
  shell_command.push_back(config.command);

  Launch launch;
  launch.workspace_fd = workspace.get();
  launch.environment = environment_of(config, sandboxed ? &*sandboxed : nullptr);
  // Both ways the shell runs under the reaper, which reports how it ended.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return fd::os_error(errno);
  Fd status_read(status_pipe[0]);
  Fd status_write(status_pipe[1]);
  platform::SandboxLaunch confined;
  HostShell host;
  if (sandboxed) {
    platform::SandboxMounts mounts;
    mounts.workspace_fd = workspace.get();
    mounts.task_folder = sandboxed->task_folder;
    mounts.lease_path = config.lease_path;
    mounts.masked = options.masked;
    mounts.reaper = options.reaper;
    mounts.status_fd = status_write.get();
    for (const auto& resource : config.skill_resources) {
      auto current = process::ReadOnlyResource::from_path(resource.path);
      if (!current || current->device != resource.device || current->inode != resource.inode) {
        return Error::coded("skill_mount_invalid");
      }
      mounts.readable.push_back(resource.path);
    }
    const auto command = platform::sandbox_command(sandboxed->profile, sandboxed->workspace, sandboxed->user_temp,
                                                   sandboxed->user_cache, shell_command);
    KOVRA_TRY(confined, platform::Sandbox::launch(command, mounts));
    launch.argv = std::move(confined.argv);
    launch.inherited = std::move(confined.inherited);
  } else {
    KOVRA_TRY(host, prepare_host_shell(config));
    launch.argv = {options.reaper,
                   "--owner",
                   std::to_string(host.owner_read.get()),
                   "--hold",
                   std::to_string(host.lease.get()),
                   std::to_string(status_write.get())};
    launch.argv.insert(launch.argv.end(), shell_command.begin(), shell_command.end());
    launch.inherited = {host.owner_read.get(), host.lease.get(), status_write.get()};
  }

  if (!lease_valid(config)) return Error::coded("lease_revoked", kLeaseRevoked);
  KOVRA_TRY(const pid_t pid, start_child(launch, options.hold_start));
  status_write.reset();
  confined.filter.reset();
  host.owner_read.reset();
  host.lease.reset();

  bool lease_ended = false;
  const std::optional<Error> watch_failure = watch(config, pid, lease_ended);

  // A host shell's reaper ends everything below it once its owner pipe closes, and leaves only
  // once nothing is left; killing the reaper first would orphan what left the group. Its exit is
  // awaited without reaping it, so that its id names nothing else when the group is killed. A
  // descendant it cannot end (another account's, one stuck in the kernel) would keep it, and
  // this worker, waiting for good: past the bound the group is killed all the same.
  if (host.owner_write.valid()) {
    host.owner_write.reset();
    constexpr int kReaperEndMs = 10000;
    await_exit_within(pid, kReaperEndMs);
  }
  // The reaper leads the command's group; the sandbox's first process stays in this worker's group
  // and takes the sandbox with it.
  const int killed = ::kill(sandboxed ? pid : -pid, SIGKILL);
  const int kill_error = killed == 0 ? 0 : errno;
  // A reaper that never made the command's group is still in this worker's: it goes alone.
  if (kill_error == ESRCH) (void)::kill(pid, SIGKILL);
  const bool gone = group_gone(killed, kill_error, pid, !lease_ended, watch_failure.has_value());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fd::os_error(errno);
  }
  const std::string report = read_report(status_read.get());
  if (killed != 0 && !gone) {
    return Error::coded("shell_group_alive",
                        "Could not terminate macOS shell group: " + fd::os_error(kill_error).message);
  }
  if (watch_failure) return *watch_failure;
  if (lease_ended) return kLeaseEnded;
  // The sandbox's first process folds signals into 128 + n; only the reaper's report tells. No
  // report means the shell never started.
  auto ended = platform::read_reaper_report(report);
  if (!ended) {
    if (!sandboxed) return Error::coded("shell_start_failed", "Could not start macOS host shell");
    return Error::coded("sandbox_failed", "Sandboxed shell did not report its end");
  }
  return ended->signalled ? kSignalled : static_cast<std::uint8_t>(ended->value);
}

WorkerArguments worker_arguments(int argc, char** argv) {
  WorkerArguments out;
  if (argc > 2) out.config = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string_view word(argv[i]);
    if (word == kSandboxProbed) {
      out.sandbox_probed = true;
    } else if (word == "--mask" && i + 1 < argc) {
      out.masked.emplace_back(argv[++i]);
#if KOVRA_RUN_TEST_TIMING
    } else if (word == kHoldStart && i + 1 < argc) {
      out.hold_start = argv[++i];
#endif
    }
  }
  return out;
}

int worker_main(int argc, char** argv, std::string reaper) {
  auto arguments = worker_arguments(argc, argv);
  Options options;
  options.reaper = std::move(reaper);
  options.masked = std::move(arguments.masked);
  options.hold_start = std::move(arguments.hold_start);
  // The owner starts a sandboxed command only after its own cached probe found bubblewrap working;
  // probing again here would cost every command a second sandbox. A sandbox that fails to start
  // anyway sends no report, which is a refusal.
  if (arguments.sandbox_probed) {
    options.sandbox_available = [] {
      struct stat st {};
      return ::stat(std::string(platform::kBubblewrapProgram).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
  }
  auto ended = run(arguments.config, options);
  if (!ended) {
    std::fwrite(kRejectedLine.data(), 1, kRejectedLine.size(), stderr);
    std::fflush(stderr);
    return kRejected;
  }
  return *ended;
}

}  // namespace kovra::tools_shell::runner
