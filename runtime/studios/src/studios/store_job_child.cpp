// The Studio worker's store job run in the core's sandbox, to its end or its deadline.

#include "store_job_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kovra/base/fd.hpp"
#include "kovra/base/spawn.hpp"
#include "kovra/platform/core_sandbox.hpp"
#include "kovra/runtime/studios/core_command.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A migration job's lines are short: the cap only bounds a child that misbehaves.
constexpr std::size_t kOutputCap = std::size_t{64} << 20;
constexpr std::size_t kReadChunk = 65536;
// How long a child that closed its output may take to exit before it is ended.
constexpr std::chrono::milliseconds kExitWait{2000};

Result<platform::CoreSandboxLaunch> sandbox_launch(const JobSandbox& sandbox) {
  KOVRA_TRY(auto worker, worker_path());
  CoreLaunch launch;
  launch.install_id = sandbox.install_id;
  launch.package_dir = sandbox.package_folder;
  launch.data_dir = sandbox.data_folder;
  launch.worker = std::move(worker);
  launch.role = CoreRole::store_job;
  KOVRA_TRY(auto command, core_command(launch));
  std::vector<std::string> whole{std::move(command.program)};
  for (auto& arg : command.args) whole.push_back(std::move(arg));
  return platform::CoreSandbox::launch(whole);
}

Result<void> make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fd::os_error(errno);
  read_end = Fd(ends[0]);
  write_end = Fd(ends[1]);
  return ok();
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The child's output cut into lines; a last line without its line feed is no line.
class Lines {
 public:
  explicit Lines(const std::function<void(std::string_view)>& on_line) : on_line_(on_line) {}

  // Reads what is there; false at the end of the output (or a failed read).
  bool read_from(int fd) {
    char chunk[kReadChunk];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) return errno == EINTR || errno == EAGAIN;
      if (n == 0) return false;
      total_ += static_cast<std::size_t>(n);
      pending_.append(chunk, static_cast<std::size_t>(n));
      hand_over();
      if (n < static_cast<ssize_t>(sizeof chunk)) return true;
    }
  }
  bool too_much() const { return total_ > kOutputCap; }

 private:
  void hand_over() {
    std::size_t start = 0;
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
      on_line_(std::string_view(pending_).substr(start, end - start));
      start = end + 1;
    }
    pending_.erase(0, start);
  }

  const std::function<void(std::string_view)>& on_line_;
  std::string pending_;
  std::size_t total_ = 0;
};

// The whole sandbox: its group, and the first process itself should it have left the group.
void end_child(const programs::Child& child) {
  ::kill(-child.pid, SIGKILL);
  ::kill(child.pid, SIGKILL);
}

void reap(const programs::Child& child) {
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
}

// Feeds the job and reads the lines until the output ends, the deadline passes or the cap is
// crossed.
JobEnd converse(int to_child, int from_child, const std::string& job, Clock::time_point deadline, Lines& lines) {
  const std::string input = job + "\n";
  std::size_t written = 0;
  Fd input_end(to_child);
  for (;;) {
    if (Clock::now() >= deadline) return JobEnd::timed_out;
    pollfd fds[2] = {{from_child, POLLIN, 0}, {input_end.valid() ? input_end.get() : -1, POLLOUT, 0}};
    if (::poll(fds, 2, millis_until(deadline)) < 0 && errno != EINTR) return JobEnd::timed_out;
    if (fds[1].revents != 0) {
      const ssize_t n = ::write(input_end.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Written whole, or the child no longer reads: its lines say what it made of it.
      if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) input_end.reset();
    }
    if (fds[0].revents != 0) {
      const bool open = lines.read_from(from_child);
      if (lines.too_much()) return JobEnd::too_much;
      if (!open) return JobEnd::output_ended;
    }
  }
}

}  // namespace

Result<StoreChild> start_store_child(const JobSandbox& sandbox) {
  KOVRA_TRY(auto launch, sandbox_launch(sandbox));
  Fd in_read, in_write, out_read, out_write;
  KOVRA_TRY_VOID(make_pipe(in_read, in_write));
  KOVRA_TRY_VOID(make_pipe(out_read, out_write));
  programs::Command command;
  command.program = launch.argv.front();
  command.argv = std::move(launch.argv);
  command.input = in_read.get();
  command.output = out_write.get();
  // bubblewrap hands every descriptor it inherits to the worker: it gets the filter and no other.
  command.placed.push_back({launch.filter.get(), platform::kCoreFilterFd});
  command.directory = "/";
  KOVRA_TRY(auto child, programs::spawn(command));
  set_nonblocking(in_write.get());
  set_nonblocking(out_read.get());
  return StoreChild{std::move(child), std::move(in_write), std::move(out_read)};
}

void end_store_child(const programs::Child& child) {
  end_child(child);
  reap(child);
}

JobRun run_store_job(const JobSandbox& sandbox, const std::string& job, Clock::time_point deadline,
                     const std::function<void(std::string_view line)>& on_line) {
  JobRun run;
  auto started = start_store_child(sandbox);
  if (!started) {
    run.error.emplace(std::move(started).error());
    return run;
  }
  auto& child = started->process;
  Fd in_write = std::move(started->input);
  Fd out_read = std::move(started->output);
  QuietPipe quiet;
  Lines lines(on_line);
  run.end = converse(in_write.release(), out_read.get(), job, deadline, lines);
  if (run.end == JobEnd::output_ended && programs::ended_by(child.pidfd.get(), Clock::now() + kExitWait)) {
    reap(child);
    return run;
  }
  end_store_child(child);
  // What it wrote before it was ended is still in the pipe.
  if (run.end != JobEnd::too_much) (void)lines.read_from(out_read.get());
  return run;
}

}  // namespace kovra::runtime::studios
