// The Linux stand-in for the system sandbox: the profile's rules as bubblewrap mounts,
// namespaces and a system-call filter.

#include "kovra/platform/sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <mutex>

#include "kovra/base/path_components.hpp"
#include "kovra/base/spawn.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/embedded/kovra_platform.hpp"
#include "syscall_filters.hpp"

extern char** environ;

namespace kovra::platform {
namespace {

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool exists(const std::string& path, bool directory) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return directory ? S_ISDIR(st.st_mode) : true;
}

bool is_directory(const std::string& path) { return exists(path, true); }

// True when `inner` is `outer` or lies beneath it, compared component by component.
bool inside(std::string_view inner, std::string_view outer) {
  const auto a = path_text::components(inner);
  const auto b = path_text::components(outer);
  if (b.size() > a.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// True when `inner` lies strictly beneath `outer`.
bool beneath(std::string_view inner, std::string_view outer) {
  return inside(inner, outer) && path_text::components(inner).size() > path_text::components(outer).size();
}

std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The parts of the system sandbox's command line.
struct Described {
  bool network = false;
  std::string workspace;
  std::string user_temp;
  std::string user_cache;
  std::vector<std::string> shell_command;
};

Result<Described> describe(const std::vector<std::string>& command) {
  const Error malformed = Error::coded("sandbox_refused", "Unsupported sandbox command");
  if (command.size() < 10 || command[0] != kSystemSandboxProgram || command[1] != "-p") return malformed;
  Described out;
  if (command[2] == task_profile(false)) {
    out.network = false;
  } else if (command[2] == task_profile(true)) {
    out.network = true;
  } else {
    return Error::coded("sandbox_refused", "Unknown sandbox profile");
  }
  const std::pair<std::string_view, std::string*> parameters[] = {
      {"WORKSPACE=", &out.workspace}, {"USER_TEMP=", &out.user_temp}, {"USER_CACHE=", &out.user_cache}};
  std::size_t at = 3;
  for (const auto& [name, value] : parameters) {
    if (command[at] != "-D" || !std::string_view(command[at + 1]).starts_with(name)) return malformed;
    *value = command[at + 1].substr(name.size());
    if (!is_absolute(*value)) return malformed;
    at += 2;
  }
  out.shell_command.assign(command.begin() + static_cast<std::ptrdiff_t>(at), command.end());
  if (out.shell_command.empty() || !is_absolute(out.shell_command.front())) return malformed;
  return out;
}

void add(std::vector<std::string>& argv, std::initializer_list<std::string_view> words) {
  for (auto word : words) argv.emplace_back(word);
}

// How long the probe may take. bubblewrap starts a confined `true` in milliseconds; a probe still
// running after this counts as a sandbox that cannot start, and ends with all it started, so that
// no start of the runtime waits on it longer and nothing of it outlives the runtime.
constexpr auto kProbeLimit = std::chrono::seconds(5);

// How much of what bubblewrap says on failure is kept: its first line, which names the cause.
constexpr std::size_t kMostDetailBytes = 256;

// The first line of `said`, at most kMostDetailBytes of it, cut before a character that would not
// fit; ill-formed bytes read as U+FFFD.
std::string first_line(std::string_view said) {
  said = said.substr(0, said.find('\n'));
  std::string out;
  for (std::size_t i = 0; i < said.size();) {
    std::string one;
    unicode::append(one, unicode::next(said, i));
    if (out.size() + one.size() > kMostDetailBytes) break;
    out += one;
  }
  return out;
}

SandboxCheck unavailable(std::string reason, std::string detail = {}) {
  SandboxCheck out;
  out.state = SandboxState::unavailable;
  out.reason = std::move(reason);
  out.detail = std::move(detail);
  return out;
}

std::string how_it_ended(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "ended unreadably";
}

// The program exists and a confined `true` succeeds in time. What it says on stderr is read once it
// has ended, from a pipe that holds far more than the line of a failure.
SandboxCheck probe_bubblewrap() {
  struct stat st {};
  if (::stat(std::string(kBubblewrapProgram).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return unavailable("program missing", std::string(kBubblewrapProgram));
  }
  // Read without waiting: a process of the probe that outlived it could hold the pipe open.
  int said_fds[2];
  if (::pipe2(said_fds, O_CLOEXEC) != 0) return unavailable("cannot start", fd::os_text(errno));
  Fd said_read(said_fds[0]);
  Fd said_write(said_fds[1]);
  if (::fcntl(said_read.get(), F_SETFL, O_NONBLOCK) != 0) return unavailable("cannot start", fd::os_text(errno));
  programs::Command probe;
  probe.program = std::string(kBubblewrapProgram);
  probe.argv = {std::string(kBubblewrapProgram), "--unshare-user", "--unshare-net", "--cap-drop", "ALL",
                "--ro-bind", "/", "/", "/bin/true"};
  probe.errors = said_write.get();
  auto child = programs::spawn(probe);
  said_write.reset();
  if (!child) return unavailable("cannot start", child.error().message);
  const pid_t pid = child->pid;
  const bool ended = programs::ended_by(child->pidfd.get(), std::chrono::steady_clock::now() + kProbeLimit);
  // The probe leads a group of its own: the launch guard, bubblewrap and whatever it started.
  if (!ended) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unavailable("cannot start", fd::os_text(errno));
  }
  if (!ended) {
    SandboxCheck out;
    out.state = SandboxState::timed_out;
    return out;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    SandboxCheck out;
    out.state = SandboxState::available;
    return out;
  }
  auto said = fd::read_up_to(said_read.get(), kMostDetailBytes * 4);
  return unavailable(how_it_ended(status), said ? first_line(*said) : std::string());
}

SandboxCheck timed_probe() {
  const auto started = std::chrono::steady_clock::now();
  SandboxCheck out = probe_bubblewrap();
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  out.limit = kProbeLimit;
  return out;
}

}  // namespace

std::string task_profile(bool network) {
  std::string out(embedded::kovra_platform::task_profile_sb);
  if (network) {
    out += '\n';
    out += embedded::kovra_platform::network_block_sb;
  }
  return out;
}

std::vector<std::string> sandbox_command(std::string_view profile, std::string_view workspace,
                                         std::string_view user_temp, std::string_view user_cache,
                                         const std::vector<std::string>& shell_command) {
  std::vector<std::string> out;
  out.emplace_back(kSystemSandboxProgram);
  out.emplace_back("-p");
  out.emplace_back(profile);
  out.emplace_back("-D");
  out.push_back("WORKSPACE=" + std::string(workspace));
  out.emplace_back("-D");
  out.push_back("USER_TEMP=" + std::string(user_temp));
  out.emplace_back("-D");
  out.push_back("USER_CACHE=" + std::string(user_cache));
  out.insert(out.end(), shell_command.begin(), shell_command.end());
  return out;
}

std::optional<ReaperReport> read_reaper_report(std::string_view text) {
  if (text.size() < 2 || (text[0] != 'E' && text[0] != 'S')) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 255) return std::nullopt;
  return ReaperReport{text[0] == 'S', value};
}

Result<SandboxLaunch> Sandbox::launch(const std::vector<std::string>& command, const SandboxMounts& mounts) {
  KOVRA_TRY(Described described, describe(command));
  const std::string lease_folder = parent_of(mounts.lease_path);
  for (const auto* folder : {&described.workspace, &described.user_temp, &described.user_cache}) {
    if (!is_directory(*folder)) return Error::coded("sandbox_refused", "Sandbox folder unavailable");
  }
  if (!is_absolute(mounts.lease_path) || !is_absolute(mounts.reaper) ||
      !inside(mounts.task_folder, described.user_temp) || mounts.workspace_fd < 0 || mounts.status_fd < 0) {
    return Error::coded("sandbox_refused", "Invalid sandbox mounts");
  }
  // The lease folder as the workspace would hand every lease to the command.
  if (inside(lease_folder, described.workspace) && inside(described.workspace, lease_folder)) {
    return Error::coded("sandbox_refused", "Workspace holds the execution leases");
  }

  SandboxLaunch out;
  out.network = described.network;
  auto& argv = out.argv;
  argv.emplace_back(kBubblewrapProgram);
  add(argv, {"--unshare-user", "--disable-userns", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
             "--unshare-cgroup-try", "--new-session", "--die-with-parent", "--cap-drop", "ALL"});
  if (!out.network) argv.emplace_back("--unshare-net");
  add(argv, {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/run"});
  if (out.network && is_directory("/run/systemd/resolve")) {
    add(argv, {"--ro-bind", "/run/systemd/resolve", "/run/systemd/resolve"});
  }
  for (const char* session : {"/tmp/.X11-unix", "/tmp/.ICE-unix"}) {
    if (is_directory(session)) add(argv, {"--tmpfs", session});
  }

  // What the command may reach, in mount order; each is mounted again after a mask above it.
  struct Mount {
    std::vector<std::string> words;
    std::string path;
  };
  std::vector<Mount> reach;
  // The lease folder's mask comes first: when it holds the temporary folder (TMPDIR=/tmp), the
  // mounts below must stay visible.
  const bool lease_apart = !inside(lease_folder, described.user_temp);
  if (lease_apart) reach.push_back({{"--tmpfs", lease_folder}, lease_folder});
  reach.push_back({{"--bind", described.user_cache, described.user_cache}, described.user_cache});
  reach.push_back({{"--tmpfs", described.user_temp}, described.user_temp});
  reach.push_back({{"--bind", mounts.task_folder, mounts.task_folder}, mounts.task_folder});
  // A cache folder inside the temporary one is hidden by its mask: mount it again.
  if (inside(described.user_cache, described.user_temp)) {
    reach.push_back({{"--bind", described.user_cache, described.user_cache}, described.user_cache});
  }
  reach.push_back({{"--bind-fd", std::to_string(mounts.workspace_fd), described.workspace}, described.workspace});
  for (const auto& folder : mounts.readable) {
    if (!is_absolute(folder) || !is_directory(folder)) {
      return Error::coded("sandbox_refused", "Sandbox folder unavailable");
    }
    reach.push_back({{"--ro-bind", folder, folder}, folder});
  }
  for (const auto& mount : reach) argv.insert(argv.end(), mount.words.begin(), mount.words.end());

  // The runtime's own state: hidden wherever it lies, then what the command may reach inside it
  // is mounted again (by path: the descriptor of the workspace was consumed by its first mount).
  std::vector<std::string> masks;
  for (const auto& path : mounts.masked) {
    if (!is_absolute(path) || !exists(path, false)) continue;
    masks.push_back(path);
    if (is_directory(path)) {
      add(argv, {"--tmpfs", path});
    } else {
      add(argv, {"--ro-bind", "/dev/null", path});
    }
  }
  // Only what lies strictly beneath a mask comes back: a workspace that is the runtime's folder
  // itself stays hidden, as the files tool refuses it whole.
  for (const auto& mount : reach) {
    const bool hidden =
        std::any_of(masks.begin(), masks.end(), [&](const std::string& m) { return beneath(mount.path, m); });
    if (!hidden || mount.words.front() == "--tmpfs") continue;
    if (mount.words.front() == "--bind-fd") {
      add(argv, {"--bind", mount.path, mount.path});
    } else {
      argv.insert(argv.end(), mount.words.begin(), mount.words.end());
    }
  }
  // A lease folder inside the workspace was mounted again with it: hide it once more.
  if (lease_apart && inside(lease_folder, described.workspace)) add(argv, {"--tmpfs", lease_folder});

  add(argv, {"--chdir", described.workspace});
  out.inherited = {mounts.workspace_fd, mounts.status_fd};
  if (!out.network) {
    KOVRA_TRY(out.filter, network_filter());
    add(argv, {"--seccomp", std::to_string(out.filter.get())});
    out.inherited.push_back(out.filter.get());
  }
  add(argv, {"--", mounts.reaper, std::to_string(mounts.status_fd)});
  argv.insert(argv.end(), described.shell_command.begin(), described.shell_command.end());
  return out;
}

const SandboxCheck& Sandbox::check() {
  static const SandboxCheck probed = timed_probe();
  return probed;
}

bool Sandbox::available() { return check().state == SandboxState::available; }

}  // namespace kovra::platform
