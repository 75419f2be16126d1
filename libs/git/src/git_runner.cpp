// Running git: the command line and environment, the child in its own process group, and the race
// of its output and exit against the token and the deadline.
//
// The child's output is read and its exit waited for on a thread of the call's own, which polls
// the pipe beside a wake-up pipe: a process that left git's group and kept the output open cannot
// hold the thread once the call is over. The child is reaped only under the call's lock, after a
// wait that leaves it a zombie, so the group id the call kills can never belong to someone else.

#include "kovra/git/git_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

#include "kovra/base/crypto.hpp"
#include "kovra/base/fd.hpp"

namespace kovra::git {
namespace {

constexpr std::size_t kReadChunk = 65536;

// The allow-listed variables copied from the runtime's own environment, in their order.
constexpr const char* kPassedThrough[] = {"HOME",           "USERPROFILE",        "SSH_AUTH_SOCK", "DBUS_SESSION_BUS_ADDRESS",
                                          "XDG_RUNTIME_DIR", "LANG", "LC_ALL"};

// What the call and its collector thread share.
struct Child {
  std::mutex lock;
  pid_t pid = -1;
  bool reaped = false;  // under `lock`: once true, the group is never signalled again
  Fd wake_read;
  Fd wake_write;
  std::optional<Result<std::string>> outcome;  // under `lock`
  async::detail::Event done;

  // SIGKILL to the group unless the child was reaped.
  void kill_group() {
    std::lock_guard guard(lock);
    if (!reaped && pid > 0) ::kill(-pid, SIGKILL);
  }
  void wake() const {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(wake_write.get(), &byte, 1);
  }
  void finish(Result<std::string> result) {
    {
      std::lock_guard guard(lock);
      outcome.emplace(std::move(result));
    }
    done.set();
  }
};

// Waits for the child's exit without reaping it, then reaps it under the lock.
Result<int> reap(Child& child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return fd::os_error(errno);
  }
  std::lock_guard guard(child.lock);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return fd::os_error(errno);
  }
  child.reaped = true;
  return status;
}

enum class ReadEnd { eof, over_limit, woken };

Result<ReadEnd> read_output(Child& child, int out, std::uint64_t max_output, std::string& bytes) {
  const std::uint64_t want = max_output == kUnlimited ? kUnlimited : max_output + 1;
  std::string chunk(kReadChunk, '\0');
  while (bytes.size() < want) {
    pollfd fds[2] = {{out, POLLIN, 0}, {child.wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fd::os_error(errno);
    }
    if (fds[1].revents != 0) return ReadEnd::woken;
    const std::uint64_t room = want - bytes.size();
    const std::size_t ask = room < chunk.size() ? static_cast<std::size_t>(room) : chunk.size();
    const ssize_t n = ::read(out, chunk.data(), ask);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fd::os_error(errno);
    }
    if (n == 0) return ReadEnd::eof;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return ReadEnd::over_limit;
}

// The collector: output, then the exit; always ends with the child reaped.
void collect(std::shared_ptr<Child> child, Fd out, std::uint64_t max_output) {
  std::string bytes;
  auto read = read_output(*child, out.get(), max_output, bytes);
  out.reset();
  if (!read || *read != ReadEnd::eof) {
    // Over the cap, a read failure or the call gone: the group dies before the child is reaped.
    child->kill_group();
    (void)reap(*child);
    if (!read) return child->finish(read.error());
    if (*read == ReadEnd::over_limit) return child->finish(Error::coded(kOutputLimit));
    return child->finish(Error::coded(kCancelled));
  }
  auto status = reap(*child);
  if (!status) return child->finish(status.error());
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return child->finish(Error::coded(kTransportFailed));
  child->finish(std::move(bytes));
}

std::optional<std::string> find_program(const std::string& path_list) {
  std::size_t start = 0;
  while (start <= path_list.size()) {
    auto end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/git";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// Starts the child; its pid, or none when the system refused.
std::optional<pid_t> start_child(const std::string& program, const std::filesystem::path& directory,
                                 const std::vector<std::string>& arguments, std::vector<std::string>& environment,
                                 int out_write) {
  SpawnActions spawn;
  bool ok = posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_adddup2(&spawn.actions, out_write, 1) == 0 &&
            posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3) == 0 &&
            posix_spawn_file_actions_addchdir_np(&spawn.actions, directory.c_str()) == 0;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  ok = ok && posix_spawnattr_setpgroup(&spawn.attributes, 0) == 0 &&
       posix_spawnattr_setsigdefault(&spawn.attributes, &defaults) == 0 &&
       posix_spawnattr_setsigmask(&spawn.attributes, &none) == 0 &&
       posix_spawnattr_setflags(&spawn.attributes,
                                POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  if (!ok) return std::nullopt;
  std::vector<char*> argv;
  std::string name = "git";
  argv.push_back(name.data());
  std::vector<std::string> owned = arguments;
  for (auto& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv.data(), envp.data());
  if (failed != 0) return std::nullopt;
  return pid;
}

void wipe_all(std::vector<std::string>& texts) {
  for (auto& text : texts) crypto::wipe(text);
}

}  // namespace

EnvironmentSource process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

const std::vector<std::string>& fixed_arguments() {
  static const std::vector<std::string> fixed = {
      "-c", "core.hooksPath=/dev/null",   "-c", "protocol.file.allow=never",
      "-c", "protocol.ext.allow=never",   "-c", "http.followRedirects=false",
      "-c", "core.sshCommand=ssh -oBatchMode=yes -oStrictHostKeyChecking=yes"};
  return fixed;
}

std::vector<std::string> child_environment(const EnvironmentSource& source, const std::optional<HttpAuth>& auth) {
  std::vector<std::string> environment;
  environment.push_back("PATH=" + source("PATH").value_or(std::string()));
  environment.emplace_back("GIT_TERMINAL_PROMPT=0");
  environment.emplace_back("GIT_LFS_SKIP_SMUDGE=1");
  if (auth) {
    const auto pairs = auth->config();
    environment.push_back("GIT_CONFIG_COUNT=" + std::to_string(pairs.size()));
    for (std::size_t n = 0; n < pairs.size(); ++n) {
      environment.push_back("GIT_CONFIG_KEY_" + std::to_string(n) + "=" + pairs[n].first);
      environment.push_back("GIT_CONFIG_VALUE_" + std::to_string(n) + "=" + pairs[n].second);
    }
    for (auto pair : pairs) crypto::wipe(pair.second);
  }
  for (const char* name : kPassedThrough) {
    if (auto value = source(name)) environment.push_back(std::string(name) + "=" + *value);
  }
  return environment;
}

async::Task<Result<std::string>> run_git(GitContext context, std::filesystem::path directory,
                                         std::vector<std::string> arguments, GitLimits limits,
                                         std::uint64_t max_output, std::optional<HttpAuth> auth,
                                         async::CancellationToken cancel) {
  if (cancel.is_cancelled()) co_return Error::coded(kCancelled);
  std::vector<std::string> command = fixed_arguments();
  command.insert(command.end(), arguments.begin(), arguments.end());
  auto environment = child_environment(context.environment, auth);
  const auto program = find_program(context.environment("PATH").value_or(std::string()));

  auto child = std::make_shared<Child>();
  int out_pipe[2];
  int wake_pipe[2];
  if (!program || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    wipe_all(environment);
    co_return Error::coded(kStartFailed);
  }
  Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  if (::pipe2(wake_pipe, O_CLOEXEC) != 0) {
    wipe_all(environment);
    co_return Error::coded(kStartFailed);
  }
  child->wake_read = Fd(wake_pipe[0]);
  child->wake_write = Fd(wake_pipe[1]);
  const auto pid = start_child(*program, directory, command, environment, out_write.get());
  wipe_all(environment);
  out_write.reset();
  if (!pid) co_return Error::coded(kStartFailed);
  child->pid = *pid;

  const auto deadline = async::after(context.clock->now(), limits.command_timeout);
  try {
    std::thread(collect, child, std::move(out_read), max_output).detach();
  } catch (...) {
    child->kill_group();
    std::thread([child] { (void)reap(*child); }).detach();
    co_return Error::coded(kStartFailed);
  }

  // Every way out of the race, an abandoned call included, kills the group unless it was reaped,
  // and wakes the collector so that it reaps the child.
  struct Cleanup {
    std::shared_ptr<Child> child;
    ~Cleanup() {
      child->kill_group();
      child->wake();
    }
  } cleanup{child};

  std::size_t fired = 0;
  {
    async::detail::TokenSource token(cancel);
    async::detail::SleepSource timer(*context.clock, deadline);
    async::detail::Wait wait;
    wait.arm(token);
    wait.arm(child->done);
    wait.arm(timer);
    fired = co_await wait.fired();
  }
  (void)fired;
  if (cancel.is_cancelled()) co_return Error::coded(kCancelled);
  if (child->done.is_set()) {
    std::lock_guard guard(child->lock);
    co_return std::move(*child->outcome);
  }
  co_return Error::coded(kCommandTimeout);
}

}  // namespace kovra::git
