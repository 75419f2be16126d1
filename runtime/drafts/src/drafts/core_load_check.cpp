// Running a worker core's load check in the core sandbox.

#include "kovra/runtime/drafts/core_load_check.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "action_members.hpp"
#include "kovra/base/async/wait.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/platform/core_sandbox.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"

namespace kovra::runtime::drafts {
namespace {

constexpr std::size_t kReadChunk = 65536;

// What the awaiting task and the collector thread share.
struct LoadRun {
  std::mutex lock;
  pid_t pid = -1;
  bool reaped = false;  // under `lock`: once true, the group is never signalled again
  Fd wake_read;
  Fd wake_write;
  LoadCheckOutput output;  // written by the collector before `done` is set
  async::detail::Event done;

  void kill_group() {
    std::lock_guard guard(lock);
    if (!reaped && pid > 0) ::kill(-pid, SIGKILL);
  }
  void wake() const {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(wake_write.get(), &byte, 1);
  }
};

// Waits for the exit without reaping, then reaps under the lock, so a killed group id is never
// another process's.
void reap(LoadRun& run) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard guard(run.lock);
  int status = 0;
  while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.reaped = true;
}

// Appends what one read gives, up to the cap; false at the end of that output.
bool drain_once(int fd, std::string& kept, std::string& chunk) {
  const ssize_t n = ::read(fd, chunk.data(), chunk.size());
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  const std::size_t room = kLoadCheckOutputCap - std::min(kLoadCheckOutputCap, kept.size());
  kept.append(chunk.data(), std::min(room, static_cast<std::size_t>(n)));
  return true;
}

// Both outputs to their ends, or until the caller is gone; then the child reaped.
void collect(std::shared_ptr<LoadRun> run, Fd out, Fd err) {
  std::string chunk(kReadChunk, '\0');
  bool out_open = true;
  bool err_open = true;
  bool woken = false;
  while ((out_open || err_open) && !woken) {
    pollfd fds[3] = {{out_open ? out.get() : -1, POLLIN, 0},
                     {err_open ? err.get() : -1, POLLIN, 0},
                     {run->wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) woken = true;
    if (out_open && fds[0].revents != 0) out_open = drain_once(out.get(), run->output.out, chunk);
    if (err_open && fds[1].revents != 0) err_open = drain_once(err.get(), run->output.err, chunk);
  }
  out.reset();
  err.reset();
  if (out_open || err_open || woken) run->kill_group();
  reap(*run);
  run->done.set();
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end = Fd(ends[0]);
  write_end = Fd(ends[1]);
  return true;
}

struct SpawnSettings {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

// bubblewrap with an empty environment, input from /dev/null, both outputs piped, the filter at
// its agreed descriptor and nothing else inherited, every signal at its default, a group of its own.
Result<pid_t> spawn(platform::CoreSandboxLaunch& launch, int filter, int out, int err) {
  SpawnSettings spawn;
  auto* actions = &spawn.actions;
  bool ok = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_adddup2(actions, out, 1) == 0 &&
            posix_spawn_file_actions_adddup2(actions, err, 2) == 0 &&
            posix_spawn_file_actions_adddup2(actions, filter, platform::kCoreFilterFd) == 0 &&
            posix_spawn_file_actions_addclosefrom_np(actions, platform::kCoreFilterFd + 1) == 0 &&
            posix_spawn_file_actions_addchdir_np(actions, "/") == 0;
  sigset_t defaults;
  sigset_t none;
  sigfillset(&defaults);
  sigemptyset(&none);
  ok = ok && posix_spawnattr_setpgroup(&spawn.attributes, 0) == 0 &&
       posix_spawnattr_setsigdefault(&spawn.attributes, &defaults) == 0 &&
       posix_spawnattr_setsigmask(&spawn.attributes, &none) == 0 &&
       posix_spawnattr_setflags(&spawn.attributes,
                                POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  if (!ok) return fd::os_error(errno != 0 ? errno : EINVAL);
  std::vector<char*> argv;
  for (auto& text : launch.argv) argv.push_back(text.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, launch.argv.front().c_str(), actions, &spawn.attributes, argv.data(), envp);
  if (failed != 0) return fd::os_error(failed);
  return pid;
}

}  // namespace

async::Task<Result<LoadCheckOutput>> run_load_check(studios::CoreCommand command) {
  std::vector<std::string> whole{std::move(command.program)};
  for (auto& arg : command.args) whole.push_back(std::move(arg));
  auto launch = platform::CoreSandbox::launch(whole);
  if (!launch) co_return std::move(launch).error();
  // Above the descriptors the spawn sets up, so placing the filter cannot overwrite one of them.
  Fd filter(::fcntl(launch->filter.get(), F_DUPFD_CLOEXEC, 10));
  if (!filter.valid()) co_return fd::os_error(errno);

  auto run = std::make_shared<LoadRun>();
  Fd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write) ||
      !make_pipe(run->wake_read, run->wake_write)) {
    co_return fd::os_error(errno);
  }
  auto pid = spawn(*launch, filter.get(), out_write.get(), err_write.get());
  out_write.reset();
  err_write.reset();
  filter.reset();
  if (!pid) co_return std::move(pid).error();
  run->pid = *pid;
  try {
    std::thread(collect, run, std::move(out_read), std::move(err_read)).detach();
  } catch (...) {
    run->kill_group();
    std::thread([run] { reap(*run); }).detach();
    co_return fd::os_error(EAGAIN);
  }
  // A caller that stops waiting takes the whole sandbox down with it.
  struct Cleanup {
    std::shared_ptr<LoadRun> run;
    ~Cleanup() {
      run->kill_group();
      run->wake();
    }
  } cleanup{run};
  {
    async::detail::Wait wait;
    wait.arm(run->done);
    (void)co_await wait.fired();
  }
  co_return std::move(run->output);
}

std::optional<std::string> load_check_failure(const LoadCheckOutput& output) {
  json::Value verdict(nullptr);
  if (auto parsed = json::parse(output.out)) verdict = std::move(*parsed);
  const auto* ok = member_of(verdict, "ok");
  if (ok != nullptr && ok->is_bool() && ok->as_bool()) return std::nullopt;
  const auto* error = member_of(verdict, "error");
  if (error != nullptr && error->is_string()) return std::string(error->get_string());
  return std::string(unicode::trim(studios::displayed_text(output.err)));
}

}  // namespace kovra::runtime::drafts
