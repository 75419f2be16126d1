#include "kovra/base/async/owned_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <variant>

#include "kovra/base/async/wait.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/base/spawn.hpp"

namespace kovra::async {
namespace {

constexpr std::size_t kReadChunk = 65536;

// What the call and its collector thread share.
struct Child {
  std::mutex lock;
  pid_t pid = -1;
  bool reaped = false;  // under `lock`: once true, the group is never signalled again
  Fd wake_read;
  Fd wake_write;
  ChildOutcome outcome;  // written by the collector before `done` is set, read only after
  detail::Event done;

  // The child itself too: one that moved to another group still dies.
  void kill_group() {
    std::lock_guard guard(lock);
    if (reaped || pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  void wake() const {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(wake_write.get(), &byte, 1);
  }
};

// Waits for the child's exit without reaping it, then reaps it under the lock. While the child is
// a zombie its id still names its group, so `end_group` may kill what it left running.
int reap(Child& child, bool end_group = false) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard guard(child.lock);
  if (end_group) ::kill(-child.pid, SIGKILL);
  int status = -1;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.reaped = true;
  return status;
}

enum class ReadEnd { eof, over_limit, woken, failed };

// Reads until the end of the output or one byte over `max_output`, whichever comes first.
ReadEnd read_output(Child& child, int out, std::uint64_t max_output, std::string& bytes, std::optional<Error>& error) {
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const std::uint64_t left = max_output - bytes.size();
    const std::size_t room = left >= chunk.size() ? chunk.size() : static_cast<std::size_t>(left + 1);
    pollfd fds[2] = {{out, POLLIN, 0}, {child.wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error.emplace(fd::os_error(errno));
      return ReadEnd::failed;
    }
    if (fds[1].revents != 0) return ReadEnd::woken;
    const ssize_t n = ::read(out, chunk.data(), room);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error.emplace(fd::os_error(errno));
      return ReadEnd::failed;
    }
    if (n == 0) return ReadEnd::eof;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
    if (bytes.size() > max_output) return ReadEnd::over_limit;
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

struct CollectSettings {
  std::uint64_t max_output = 0;
  bool wait_past_limit = false;
  bool end_group_at_exit = false;
};

// The collector: input, output, then the exit; always ends with the child reaped.
void collect(std::shared_ptr<Child> child, Fd in, Fd out, std::optional<std::string> input, CollectSettings settings) {
  if (in.valid() && input) feed(in.get(), *input);
  in.reset();
  ChildOutcome& outcome = child->outcome;
  const ReadEnd read = read_output(*child, out.get(), settings.max_output, outcome.output, outcome.error);
  const bool waits = read == ReadEnd::eof || (read == ReadEnd::over_limit && settings.wait_past_limit);
  if (!waits) {
    // Over the cap, a read failure or the call gone: the group dies before the child is reaped.
    out.reset();
    child->kill_group();
    crypto::wipe(outcome.output);
    outcome.output.clear();
  }
  // A child waited for past the cap keeps its pipe until it exits: one still writing blocks there
  // and meets the deadline, which kills the group.
  outcome.status = reap(*child, settings.end_group_at_exit);
  out.reset();
  switch (read) {
    case ReadEnd::eof: outcome.end = ChildEnd::exited; break;
    case ReadEnd::over_limit: outcome.end = ChildEnd::over_limit; break;
    case ReadEnd::woken: outcome.end = ChildEnd::cancelled; break;
    case ReadEnd::failed: outcome.end = ChildEnd::read_failed; break;
  }
  child->done.set();
}

// Standard input from `in` (or /dev/null), output to `out`, standard error discarded, nothing else
// inherited, in a group of its own.
std::variant<pid_t, std::optional<Error>> start(const ChildCommand& command, int in, int out) {
  programs::Command spawned;
  spawned.program = command.program;
  spawned.argv.reserve(command.arguments.size() + 1);
  spawned.argv.push_back(command.name);
  spawned.argv.insert(spawned.argv.end(), command.arguments.begin(), command.arguments.end());
  spawned.environment = command.environment;
  spawned.input = in >= 0 ? in : programs::kNullDevice;
  spawned.output = out;
  spawned.directory = command.directory;
  auto child = programs::spawn(spawned);
  for (auto& entry : spawned.environment) crypto::wipe(entry);
  if (!child) return std::optional<Error>(std::move(child).error());
  return child->pid;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end = Fd(ends[0]);
  write_end = Fd(ends[1]);
  return true;
}

void wipe_all(ChildCommand& command) {
  for (auto& entry : command.environment) crypto::wipe(entry);
  if (command.input) crypto::wipe(*command.input);
}

}  // namespace

Task<ChildOutcome> run_owned_child(std::shared_ptr<const Clock> clock, ChildCommand command, Instant deadline,
                                   CancellationToken cancel) {
  ChildOutcome refused;
  if (cancel.is_cancelled()) {
    wipe_all(command);
    refused.end = ChildEnd::cancelled;
    co_return refused;
  }
  auto child = std::make_shared<Child>();
  Fd in_read, in_write, out_read, out_write;
  const bool piped = (!command.input || make_pipe(in_read, in_write)) && make_pipe(out_read, out_write) &&
                     make_pipe(child->wake_read, child->wake_write);
  auto started = piped ? start(command, in_read.get(), out_write.get())
                       : std::variant<pid_t, std::optional<Error>>(std::nullopt);
  for (auto& entry : command.environment) crypto::wipe(entry);
  in_read.reset();
  out_write.reset();
  if (auto* failure = std::get_if<std::optional<Error>>(&started)) {
    wipe_all(command);
    if (*failure) refused.error.emplace(std::move(**failure));
    co_return refused;
  }
  child->pid = std::get<pid_t>(started);
  const CollectSettings settings{command.max_output, command.wait_past_limit, command.end_group_at_exit};
  try {
    std::thread(collect, child, std::move(in_write), std::move(out_read), std::move(command.input), settings)
        .detach();
  } catch (...) {
    child->kill_group();
    std::thread([child] { (void)reap(*child); }).detach();
    co_return refused;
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
  {
    detail::TokenSource token(cancel);
    detail::SleepSource timer(*clock, deadline);
    detail::Wait wait;
    wait.arm(token);
    wait.arm(child->done);
    wait.arm(timer);
    (void)co_await wait.fired();
  }
  ChildOutcome ended;
  if (cancel.is_cancelled()) {
    ended.end = ChildEnd::cancelled;
  } else if (!child->done.is_set()) {
    ended.end = ChildEnd::timed_out;
  } else {
    co_return std::move(child->outcome);
  }
  co_return ended;
}

}  // namespace kovra::async
