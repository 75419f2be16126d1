#include "kovra/base/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

int highest_target(const Command& command) {
  int highest = STDERR_FILENO;
  for (const auto& placed : command.placed) highest = std::max(highest, placed.at);
  return highest;
}

bool is_target(const Command& command, int fd) {
  return std::any_of(command.placed.begin(), command.placed.end(), [fd](const Placed& p) { return p.at == fd; });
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
Result<void> add_actions(Settings& settings, Sources& sources, const Command& command) {
  auto* actions = settings.actions();
  int failed = 0;
  if (command.directory_fd >= 0) {
    failed = posix_spawn_file_actions_addfchdir_np(actions, command.directory_fd);
  } else if (command.directory) {
    failed = posix_spawn_file_actions_addchdir_np(actions, command.directory->c_str());
  }
  if (failed != 0) return fd::os_error(failed);
  const int highest = highest_target(command);
  KOVRA_TRY_VOID(add_stream(settings, sources, command.input, STDIN_FILENO, highest + 1));
  KOVRA_TRY_VOID(add_stream(settings, sources, command.output, STDOUT_FILENO, highest + 1));
  KOVRA_TRY_VOID(add_stream(settings, sources, command.errors, STDERR_FILENO, highest + 1));
  for (const auto& placed : command.placed) {
    if (placed.fd < 0 || placed.at <= STDERR_FILENO) return fd::os_error(EBADF);
    KOVRA_TRY(const int copy, sources.copy(placed.fd, highest + 1));
    if ((failed = posix_spawn_file_actions_adddup2(actions, copy, placed.at)) != 0) return fd::os_error(failed);
  }
  for (int fd = STDERR_FILENO + 1; fd < highest; ++fd) {
    if (is_target(command, fd)) continue;
    if ((failed = posix_spawn_file_actions_addclose(actions, fd)) != 0) return fd::os_error(failed);
  }
  if ((failed = posix_spawn_file_actions_addclosefrom_np(actions, highest + 1)) != 0) return fd::os_error(failed);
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

}  // namespace

Result<Child> spawn(const Command& command) {
  // A relative program would be found from whatever the working folder is at this moment.
  if (!command.program.is_absolute()) return fd::os_error(ENOENT);
  Settings settings;
  Sources sources;
  KOVRA_TRY_VOID(add_actions(settings, sources, command));
  KOVRA_TRY_VOID(add_attributes(settings, command));
  const std::vector<std::string> named{command.program.string()};
  auto argv = pointers(command.argv.empty() ? named : command.argv);
  auto envp = pointers(command.environment);
  Child child;
  const int failed =
      ::posix_spawn(&child.pid, command.program.c_str(), settings.actions(), settings.attributes(), argv.data(), envp.data());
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

std::vector<std::string> own_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

}  // namespace kovra::programs
