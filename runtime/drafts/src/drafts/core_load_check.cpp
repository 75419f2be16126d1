// Running a worker core's load check in the core sandbox.

#include "kovra/runtime/drafts/core_load_check.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include "kovra/base/spawn.hpp"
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

// One output as it is kept: its bytes up to the cap, and whether more came.
struct Kept {
  std::string& bytes;
  std::size_t cap;
  bool* cut = nullptr;
};

// Appends what one read gives, up to the cap; false at the end of that output.
bool drain_once(int fd, Kept kept, std::string& chunk) {
  const ssize_t n = ::read(fd, chunk.data(), chunk.size());
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  const std::size_t room = kept.cap - std::min(kept.cap, kept.bytes.size());
  const auto got = static_cast<std::size_t>(n);
  kept.bytes.append(chunk.data(), std::min(room, got));
  if (got > room && kept.cut != nullptr) *kept.cut = true;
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
    auto& output = run->output;
    if (out_open && fds[0].revents != 0) {
      out_open = drain_once(out.get(), {output.out, kLoadCheckVerdictCap, &output.out_cut}, chunk);
    }
    if (err_open && fds[1].revents != 0) err_open = drain_once(err.get(), {output.err, kLoadCheckErrorsCap}, chunk);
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

// bubblewrap with an empty environment, input from /dev/null, both outputs piped, the filter at
// its agreed descriptor and nothing else inherited, in a group of its own.
Result<pid_t> spawn(platform::CoreSandboxLaunch& launch, int filter, int out, int err) {
  programs::Command command;
  command.program = launch.argv.front();
  command.argv = std::move(launch.argv);
  command.output = out;
  command.errors = err;
  command.placed.push_back({filter, platform::kCoreFilterFd});
  command.directory = "/";
  KOVRA_TRY(auto child, programs::spawn(command));
  return child.pid;
}

}  // namespace

async::Task<Result<LoadCheckOutput>> run_load_check(studios::CoreCommand command) {
  std::vector<std::string> whole{std::move(command.program)};
  for (auto& arg : command.args) whole.push_back(std::move(arg));
  auto launch = platform::CoreSandbox::launch(whole);
  if (!launch) co_return std::move(launch).error();
  Fd filter = std::move(launch->filter);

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
  if (output.out_cut) {
    return "kết quả kiểm tra của lõi lớn quá " + std::to_string(kLoadCheckVerdictCap >> 20) + " MB.";
  }
  json::Value verdict(nullptr);
  if (auto parsed = json::parse(output.out)) verdict = std::move(*parsed);
  const auto* ok = member_of(verdict, "ok");
  if (ok != nullptr && ok->is_bool() && ok->as_bool()) return std::nullopt;
  const auto* error = member_of(verdict, "error");
  if (error != nullptr && error->is_string()) return std::string(error->get_string());
  return std::string(unicode::trim(studios::displayed_text(output.err)));
}

}  // namespace kovra::runtime::drafts
