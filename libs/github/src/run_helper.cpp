// Running `gh` or `git` for the machine's sign-in. A collector thread feeds the child's standard
// input, gathers its output and reaps it; the calling task waits for that, the time limit or its
// own end, and every way out kills the child's process group unless it was reaped.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "kovra/base/async/wait.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/github/programs.hpp"

extern char** environ;

namespace kovra::github::account {
namespace {

// A sign-in helper prints a line; anything this long is not a token.
constexpr std::size_t kMaxOutput = std::size_t{1} << 20;

struct Helper {
  std::mutex lock;
  pid_t pid = -1;
  bool reaped = false;  // under `lock`
  Fd wake_read;
  Fd wake_write;
  std::optional<crypto::SecretBuffer> output;  // under `lock`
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

void wipe_all(std::vector<std::string>& texts) {
  for (auto& text : texts) crypto::wipe(text);
}

int reap(Helper& helper) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(helper.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard guard(helper.lock);
  int status = -1;
  while (::waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {
  }
  helper.reaped = true;
  return status;
}

// Reads until end of file; false when woken, over the cap or failed.
bool read_all(Helper& helper, int out, std::string& bytes) {
  char chunk[4096];
  for (;;) {
    pollfd fds[2] = {{out, POLLIN, 0}, {helper.wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    const ssize_t n = ::read(out, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return n == 0;
    bytes.append(chunk, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxOutput) return false;
  }
}

// Writes the input with SIGPIPE held back on this thread: a child that ends before reading its
// input is no failure of ours (its exit status tells) and must not end the process.
void feed(int in, std::string& input) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  auto written = fd::write_all(in, input);
  crypto::wipe(input);
  if (!written) {
    const timespec now{0, 0};
    (void)sigtimedwait(&pipe_signal, nullptr, &now);
  }
}

void collect(std::shared_ptr<Helper> helper, Fd in, Fd out, std::string input) {
  if (in.valid()) {
    feed(in.get(), input);
    in.reset();
  }
  std::string bytes;
  const bool whole = read_all(*helper, out.get(), bytes);
  out.reset();
  if (!whole) helper->kill_group();
  const int status = reap(*helper);
  if (whole && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    std::lock_guard guard(helper->lock);
    helper->output.emplace(bytes);
  }
  crypto::wipe(bytes);
  helper->done.set();
}

std::optional<pid_t> start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           std::vector<std::string>& environment, int in, int out) {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  bool fine = (in >= 0 ? posix_spawn_file_actions_adddup2(&actions, in, 0)
                       : posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, out, 1) == 0 &&
              posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
              posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  sigset_t defaults;
  sigset_t none;
  sigfillset(&defaults);
  sigemptyset(&none);
  fine = fine && posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
         posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
         posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
         posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  std::vector<char*> argv;
  std::string name = program.string();
  argv.push_back(name.data());
  std::vector<std::string> args = arguments;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (fine && ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) fine = false;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (!fine) return std::nullopt;
  return pid;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end = Fd(ends[0]);
  write_end = Fd(ends[1]);
  return true;
}

}  // namespace

std::vector<std::string> helper_environment(const std::vector<std::string>& own) {
  static constexpr std::string_view kDropped[] = {"GIT_TERMINAL_PROMPT", "GCM_INTERACTIVE", "GH_PROMPT_DISABLED",
                                                  "GIT_ASKPASS", "SSH_ASKPASS"};
  std::vector<std::string> out;
  for (const auto& entry : own) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool dropped = false;
    for (auto d : kDropped) dropped = dropped || name == d;
    if (!dropped) out.push_back(entry);
  }
  out.emplace_back("GIT_TERMINAL_PROMPT=0");
  out.emplace_back("GCM_INTERACTIVE=never");
  out.emplace_back("GH_PROMPT_DISABLED=1");
  return out;
}

async::Task<std::optional<crypto::SecretBuffer>> run_helper(std::shared_ptr<const async::Clock> clock,
                                                            std::filesystem::path program,
                                                            std::vector<std::string> arguments,
                                                            std::optional<std::string> input,
                                                            std::chrono::milliseconds timeout) {
  using Output = std::optional<crypto::SecretBuffer>;
  const auto deadline = async::after(clock->now(), timeout);
  std::vector<std::string> own;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
  auto environment = helper_environment(own);
  wipe_all(own);

  auto helper = std::make_shared<Helper>();
  Fd in_read, in_write, out_read, out_write;
  const bool piped = (!input || make_pipe(in_read, in_write)) && make_pipe(out_read, out_write) &&
                     make_pipe(helper->wake_read, helper->wake_write);
  const auto pid = piped ? start(program, arguments, environment, in_read.get(), out_write.get()) : std::nullopt;
  wipe_all(environment);
  in_read.reset();
  out_write.reset();
  if (!pid) {
    if (input) crypto::wipe(*input);
    co_return Output();
  }
  helper->pid = *pid;
  std::string text = input ? std::move(*input) : std::string();
  try {
    std::thread(collect, helper, std::move(in_write), std::move(out_read), std::move(text)).detach();
  } catch (...) {
    helper->kill_group();
    (void)reap(*helper);
    co_return Output();
  }

  // Every way out, a dropped call included, kills the group unless it was reaped and wakes the
  // collector, which then reaps the child.
  struct Cleanup {
    std::shared_ptr<Helper> helper;
    ~Cleanup() {
      helper->kill_group();
      helper->wake();
    }
  } cleanup{helper};
  {
    async::detail::SleepSource timer(*clock, deadline);
    async::detail::Wait wait;
    wait.arm(helper->done);
    wait.arm(timer);
    (void)co_await wait.fired();
  }
  if (!helper->done.is_set()) co_return Output();
  std::lock_guard guard(helper->lock);
  co_return std::move(helper->output);
}

}  // namespace kovra::github::account
