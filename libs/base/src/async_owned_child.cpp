#include "kovra/base/async/owned_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <variant>

#include "kovra/base/async/wait.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/base/quiet_pipe.hpp"

namespace kovra::async {
namespace {

using MonotonicTime = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 65536;

// What the call and its collector share.
struct Child {
  std::mutex lock;
  pid_t pid = -1;
  Fd pidfd;
  bool reaped = false;  // under `lock`: once true, the group is never signalled again
  Fd wake_read;         // the task's call only: the call is over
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

enum class ReadEnd { eof, over_limit, woken, failed, timed_out };

// How one call reads its child: up to `max_output` bytes (one more ends it), each piece handed to
// `sink`, until `deadline` when there is one.
struct Reading {
  std::uint64_t max_output = 0;
  std::optional<MonotonicTime::time_point> deadline;
  const std::function<void(std::string_view)>& sink;
  std::uint64_t total = 0;
};

int poll_timeout(const Reading& reading) {
  if (!reading.deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*reading.deadline - MonotonicTime::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
}

bool past(const Reading& reading) { return reading.deadline && MonotonicTime::now() >= *reading.deadline; }

enum class Piece { more, ended, over_limit, failed };

// One read of what is there, handed over.
Piece read_some(int out, Reading& reading, std::string& chunk, std::optional<Error>& error) {
  const std::uint64_t left = reading.max_output - std::min(reading.total, reading.max_output);
  const std::size_t room = left >= chunk.size() ? chunk.size() : static_cast<std::size_t>(left + 1);
  const ssize_t n = ::read(out, chunk.data(), room);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return Piece::more;
    error.emplace(fd::os_error(errno));
    return Piece::failed;
  }
  if (n == 0) return Piece::ended;
  reading.total += static_cast<std::uint64_t>(n);
  reading.sink(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  return reading.total > reading.max_output ? Piece::over_limit : Piece::more;
}

// Feeds the input as the child takes it and reads the output until it ends, it goes one byte over
// the cap, the call is woken or its deadline passes, whichever comes first. The input is wiped once
// written, or once the child stopped reading it.
ReadEnd converse(Child& child, Fd& in, std::string& input, int out, Reading& reading, std::optional<Error>& error) {
  QuietPipe quiet;
  std::string chunk(kReadChunk, '\0');
  std::size_t written = 0;
  const auto input_done = [&] {
    in.reset();
    crypto::wipe(input);
  };
  if (in.valid() && input.empty()) input_done();
  for (;;) {
    if (past(reading)) return ReadEnd::timed_out;
    pollfd fds[3] = {{out, POLLIN, 0},
                     {child.wake_read.valid() ? child.wake_read.get() : -1, POLLIN, 0},
                     {in.valid() ? in.get() : -1, POLLOUT, 0}};
    if (::poll(fds, 3, poll_timeout(reading)) < 0) {
      if (errno == EINTR) continue;
      error.emplace(fd::os_error(errno));
      return ReadEnd::failed;
    }
    if (fds[1].revents != 0) return ReadEnd::woken;
    if (fds[2].revents != 0) {
      const ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Written whole, or the child no longer reads: its exit and output say what it made of it.
      if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) input_done();
    }
    if (fds[0].revents == 0) continue;
    const Piece piece = read_some(out, reading, chunk, error);
    if (piece == Piece::more) continue;
    if (in.valid()) input_done();
    if (piece == Piece::ended) return ReadEnd::eof;
    return piece == Piece::over_limit ? ReadEnd::over_limit : ReadEnd::failed;
  }
}

// What a child ended at its deadline had written before: what the pipe holds now, up to the cap.
void drain(int out, Reading& reading) {
  std::string chunk(kReadChunk, '\0');
  std::optional<Error> ignored;
  for (;;) {
    pollfd fds[1] = {{out, POLLIN, 0}};
    if (::poll(fds, 1, 0) <= 0 || fds[0].revents == 0) return;
    if (read_some(out, reading, chunk, ignored) != Piece::more) return;
  }
}

struct CollectSettings {
  std::uint64_t max_output = 0;
  bool wait_past_limit = false;
  bool end_group_at_exit = false;
};

// The task's collector: input, output, then the exit; always ends with the child reaped.
void collect(std::shared_ptr<Child> child, Fd in, Fd out, std::string input, CollectSettings settings) {
  ChildOutcome& outcome = child->outcome;
  const std::function<void(std::string_view)> gather = [&](std::string_view bytes) { outcome.output.append(bytes); };
  Reading reading{settings.max_output, std::nullopt, gather};
  const ReadEnd read = converse(*child, in, input, out.get(), reading, outcome.error);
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
    case ReadEnd::timed_out: outcome.end = ChildEnd::timed_out; break;
  }
  child->done.set();
}

// Standard input from `in` (or /dev/null), output to `out`, standard error discarded, the placed
// descriptors and nothing else inherited, in a group of its own.
std::variant<programs::Child, std::optional<Error>> start(const ChildCommand& command, int in, int out) {
  programs::Command spawned;
  spawned.program = command.program;
  spawned.argv.reserve(command.arguments.size() + 1);
  spawned.argv.push_back(command.name);
  spawned.argv.insert(spawned.argv.end(), command.arguments.begin(), command.arguments.end());
  spawned.environment = command.environment;
  spawned.input = in >= 0 ? in : programs::kNullDevice;
  spawned.output = out;
  spawned.placed = command.placed;
  spawned.directory = command.directory;
  auto child = programs::spawn(spawned);
  for (auto& entry : spawned.environment) crypto::wipe(entry);
  if (!child) return std::optional<Error>(std::move(child).error());
  return std::move(*child);
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end = Fd(ends[0]);
  write_end = Fd(ends[1]);
  return true;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void wipe_all(ChildCommand& command) {
  for (auto& entry : command.environment) crypto::wipe(entry);
  if (command.input) crypto::wipe(*command.input);
}

// The pipes and the child of one call: its input's write end and its output's read end, both
// non-blocking, held by the caller; the child's ends closed here once it runs.
struct Started {
  Fd in;
  Fd out;
  std::optional<Error> failure;  // when nothing runs (none: a failure without words)
  bool ran = false;
};

Started start_child(ChildCommand& command, Child& child) {
  Started started;
  Fd in_read, out_write;
  const bool piped = (!command.input || make_pipe(in_read, started.in)) && make_pipe(started.out, out_write) &&
                     (!started.in.valid() || set_nonblocking(started.in.get())) && set_nonblocking(started.out.get());
  auto spawned = piped ? start(command, in_read.get(), out_write.get())
                       : std::variant<programs::Child, std::optional<Error>>(std::nullopt);
  for (auto& entry : command.environment) crypto::wipe(entry);
  if (auto* failure = std::get_if<std::optional<Error>>(&spawned)) {
    wipe_all(command);
    if (*failure) started.failure.emplace(std::move(**failure));
    return started;
  }
  auto& running = std::get<programs::Child>(spawned);
  child.pid = running.pid;
  child.pidfd = std::move(running.pidfd);
  started.ran = true;
  return started;
}

ChildOutcome not_started(std::optional<Error> failure) {
  ChildOutcome refused;
  if (failure) refused.error.emplace(std::move(*failure));
  return refused;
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
  if (!make_pipe(child->wake_read, child->wake_write)) {
    wipe_all(command);
    co_return refused;
  }
  Started started = start_child(command, *child);
  if (!started.ran) co_return not_started(std::move(started.failure));
  const CollectSettings settings{command.max_output, command.wait_past_limit, command.end_group_at_exit};
  try {
    std::thread(collect, child, std::move(started.in), std::move(started.out), std::move(command.input).value_or(""),
                settings)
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

ChildOutcome run_owned_child_here(ChildCommand command, MonotonicTime::time_point deadline,
                                  const std::function<void(std::string_view)>& on_output) {
  Child child;
  Started started = start_child(command, child);
  if (!started.ran) return not_started(std::move(started.failure));
  ChildOutcome outcome;
  Reading reading{command.max_output, deadline, on_output};
  std::string input = std::move(command.input).value_or("");
  const ReadEnd read = converse(child, started.in, input, started.out.get(), reading, outcome.error);
  // The output ended: the child has until the deadline to exit.
  const bool exited = read == ReadEnd::eof && programs::ended_by(child.pidfd.get(), deadline);
  if (!exited) {
    child.kill_group();
    if (read == ReadEnd::timed_out) drain(started.out.get(), reading);
  }
  outcome.status = reap(child, command.end_group_at_exit);
  switch (read) {
    case ReadEnd::eof: outcome.end = exited ? ChildEnd::exited : ChildEnd::timed_out; break;
    case ReadEnd::over_limit: outcome.end = ChildEnd::over_limit; break;
    case ReadEnd::failed: outcome.end = ChildEnd::read_failed; break;
    case ReadEnd::woken:
    case ReadEnd::timed_out: outcome.end = ChildEnd::timed_out; break;
  }
  return outcome;
}

}  // namespace kovra::async
