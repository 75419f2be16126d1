#include "kovra/base/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

extern char** environ;

namespace kovra::programs {
namespace {

class Settings {
 public:
  Settings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~Settings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

// The descriptors the child is given, first copied above every number they go to: placing one
// can then never overwrite another that is still to be placed. The copies close on exec.
struct Sources {
  std::vector<Fd> copies;

  Result<int> copy(int fd, int above) {
    const int copied = ::fcntl(fd, F_DUPFD_CLOEXEC, above);
    if (copied < 0) return fd::os_error(errno);
    copies.emplace_back(copied);
    return copied;
  }
};

int highest_target(const std::vector<Placed>& placed) {
  int highest = STDERR_FILENO;
  for (const auto& one : placed) highest = std::max(highest, one.at);
  return highest;
}

bool is_target(const std::vector<Placed>& placed, int fd) {
  return std::any_of(placed.begin(), placed.end(), [fd](const Placed& p) { return p.at == fd; });
}

Result<void> add_stream(Settings& settings, Sources& sources, int from, int to, int above) {
  if (from == kInherited) return ok();
  int failed = 0;
  if (from == kNullDevice) {
    failed = posix_spawn_file_actions_addopen(settings.actions(), to, "/dev/null", to == 0 ? O_RDONLY : O_WRONLY, 0);
  } else {
    KOVRA_TRY(const int copy, sources.copy(from, above));
    failed = posix_spawn_file_actions_adddup2(settings.actions(), copy, to);
  }
  if (failed != 0) return fd::os_error(failed);
  return ok();
}

// The working folder first, while every descriptor of this process is still open in the child;
// then the streams and the placed descriptors; then every other descriptor closed.
Result<void> add_actions(Settings& settings, Sources& sources, const Command& command,
                         const std::vector<Placed>& placed) {
  auto* actions = settings.actions();
  int failed = 0;
  if (command.directory_fd >= 0) {
    failed = posix_spawn_file_actions_addfchdir_np(actions, command.directory_fd);
  } else if (command.directory) {
    failed = posix_spawn_file_actions_addchdir_np(actions, command.directory->c_str());
  }
  if (failed != 0) return fd::os_error(failed);
  const int highest = highest_target(placed);
  KOVRA_TRY_VOID(add_stream(settings, sources, command.input, STDIN_FILENO, highest + 1));
  KOVRA_TRY_VOID(add_stream(settings, sources, command.output, STDOUT_FILENO, highest + 1));
  KOVRA_TRY_VOID(add_stream(settings, sources, command.errors, STDERR_FILENO, highest + 1));
  for (const auto& one : placed) {
    if (one.fd < 0 || one.at <= STDERR_FILENO) return fd::os_error(EBADF);
    KOVRA_TRY(const int copy, sources.copy(one.fd, highest + 1));
    if ((failed = posix_spawn_file_actions_adddup2(actions, copy, one.at)) != 0) return fd::os_error(failed);
  }
  for (int fd = STDERR_FILENO + 1; fd < highest; ++fd) {
    if (is_target(placed, fd)) continue;
    if ((failed = posix_spawn_file_actions_addclose(actions, fd)) != 0) return fd::os_error(failed);
  }
  if ((failed = posix_spawn_file_actions_addclosefrom_np(actions, highest + 1)) != 0) return fd::os_error(failed);
  if (command.hold_before_exec.empty()) return ok();
  // Last, so that nothing it opens survives into the program and nothing else waits behind it.
  failed = posix_spawn_file_actions_addopen(actions, highest + 1, command.hold_before_exec.c_str(), O_RDONLY, 0);
  if (failed == 0) failed = posix_spawn_file_actions_addclose(actions, highest + 1);
  if (failed != 0) return fd::os_error(failed);
  return ok();
}

Result<void> add_attributes(Settings& settings, const Command& command) {
  sigset_t defaults;
  sigset_t none;
  sigfillset(&defaults);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  int failed = posix_spawnattr_setsigdefault(settings.attributes(), &defaults);
  if (failed == 0) failed = posix_spawnattr_setsigmask(settings.attributes(), &none);
  if (failed == 0 && command.own_group) failed = posix_spawnattr_setpgroup(settings.attributes(), 0);
  if (failed == 0) failed = posix_spawnattr_setflags(settings.attributes(), flags);
  if (failed != 0) return fd::os_error(failed);
  return ok();
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts `program` with `argv` as the command says, `placed` being the descriptors it is handed.
Result<Child> launch(const Command& command, const std::filesystem::path& program, const std::vector<std::string>& argv,
                     const std::vector<Placed>& placed) {
  Settings settings;
  Sources sources;
  KOVRA_TRY_VOID(add_actions(settings, sources, command, placed));
  KOVRA_TRY_VOID(add_attributes(settings, command));
  auto pointed = pointers(argv);
  auto envp = pointers(command.environment);
  Child child;
  const int failed = ::posix_spawn(&child.pid, program.c_str(), settings.actions(), settings.attributes(),
                                   pointed.data(), envp.data());
  if (failed != 0) return fd::os_error(failed);
  // Until it is reaped the child's pid cannot name another process, so this pidfd is its own.
  child.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  if (!child.pidfd.valid()) {
    const int error = errno;
    if (command.own_group) ::kill(-child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);
    while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fd::os_error(error);
  }
  return child;
}

// The launch guard of this process's children, and the pipe whose end tells each guard that this
// process is gone: only this process holds the write end (close-on-exec, never handed to a child),
// until it dies. Made once and never destroyed, so that no exit handler closes it early.
struct Guard {
  std::mutex lock;
  std::filesystem::path program;
  Fd owner_read;
  Fd owner_write;
};

Guard& guard_state() {
  static Guard* const state = new Guard;
  return *state;
}

// The guard's program and a copy of the pipe's read end; none when no guard is named.
Result<std::optional<std::pair<std::filesystem::path, Fd>>> current_guard() {
  auto& state = guard_state();
  std::lock_guard held(state.lock);
  if (state.program.empty()) return std::nullopt;
  Fd copy(::fcntl(state.owner_read.get(), F_DUPFD_CLOEXEC, 3));
  if (!copy.valid()) return fd::os_error(errno);
  return std::make_optional(std::make_pair(state.program, std::move(copy)));
}

// The guard is started with the program and its argv after its own two descriptors, placed above
// every one of the command's; it reports once whether the program started.
Result<Child> launch_guarded(const Command& command, const std::vector<std::string>& argv,
                             const std::filesystem::path& guard, const Fd& owner) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fd::os_error(errno);
  Fd report_read(report[0]);
  Fd report_write(report[1]);
  std::vector<Placed> placed = command.placed;
  const int owner_at = highest_target(placed) + 1;
  placed.push_back({owner.get(), owner_at});
  placed.push_back({report_write.get(), owner_at + 1});
  std::vector<std::string> wrapped{guard.string(), "--guard", std::to_string(owner_at), std::to_string(owner_at + 1),
                                   command.program.string()};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  KOVRA_TRY(auto child, launch(command, guard, wrapped, placed));
  report_write.reset();
  int error = 0;
  auto told = fd::read_up_to(report_read.get(), sizeof error);
  if (told && told->size() == sizeof error) std::memcpy(&error, told->data(), sizeof error);
  if (told && told->size() == sizeof error && error == 0) return child;
  ::kill(child.pid, SIGKILL);
  while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return fd::os_error(error != 0 ? error : EIO);
}

}  // namespace

Result<Child> spawn(const Command& command) {
  // A relative program would be found from whatever the working folder is at this moment.
  if (!command.program.is_absolute()) return fd::os_error(ENOENT);
  const std::vector<std::string> argv = command.argv.empty() ? std::vector<std::string>{command.program.string()}
                                                              : command.argv;
  if (command.guarded) {
    KOVRA_TRY(auto guard, current_guard());
    if (guard) return launch_guarded(command, argv, guard->first, guard->second);
  }
  return launch(command, command.program, argv, command.placed);
}

bool ended_by(int pidfd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ended{pidfd, POLLIN, 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

void guard_children_with(std::filesystem::path guard) {
  auto& state = guard_state();
  std::lock_guard held(state.lock);
  // A pipe of this call's own: a forked copy of a process that named a guard must not share the
  // other's. Without it no guard can be given its end, and every guarded start fails.
  int ends[2];
  const bool made = ::pipe2(ends, O_CLOEXEC) == 0;
  state.owner_read = Fd(made ? ends[0] : -1);
  state.owner_write = Fd(made ? ends[1] : -1);
  state.program = std::move(guard);
}

std::vector<std::string> own_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

}  // namespace kovra::programs
