// The Studio worker's store job run in the core's sandbox, to its end or its deadline.

#include "store_job_child.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "kovra/base/async/owned_child.hpp"
#include "kovra/platform/core_sandbox.hpp"
#include "kovra/runtime/studios/core_command.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A migration job's lines are short: the cap only bounds a child that misbehaves.
constexpr std::size_t kOutputCap = std::size_t{64} << 20;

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

Result<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fd::os_error(errno);
  return ok();
}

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

// The child's output cut into lines as it comes; a last line without its line feed is no line.
// Each byte is looked at once, however long a line grows over many reads.
class Lines {
 public:
  explicit Lines(const std::function<void(std::string_view)>& on_line) : on_line_(on_line) {}

  void take(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (auto end = pending_.find('\n', scanned_); end != std::string::npos; end = pending_.find('\n', start)) {
      on_line_(std::string_view(pending_).substr(start, end - start));
      start = end + 1;
    }
    pending_.erase(0, start);
    scanned_ = pending_.size();
  }

 private:
  const std::function<void(std::string_view)>& on_line_;
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of `pending_` known to hold no line feed
};

JobEnd end_of(async::ChildEnd end) {
  switch (end) {
    case async::ChildEnd::timed_out:
    case async::ChildEnd::cancelled:
      return JobEnd::timed_out;
    case async::ChildEnd::over_limit:
      return JobEnd::too_much;
    case async::ChildEnd::start_failed:
      return JobEnd::not_started;
    case async::ChildEnd::exited:
    case async::ChildEnd::read_failed:
      return JobEnd::output_ended;
  }
  return JobEnd::output_ended;
}

}  // namespace

Result<StoreChild> start_store_child(const JobSandbox& sandbox) {
  KOVRA_TRY(auto launch, sandbox_launch(sandbox));
  Fd in_read, in_write, out_read, out_write;
  KOVRA_TRY_VOID(make_pipe(in_read, in_write));
  KOVRA_TRY_VOID(make_pipe(out_read, out_write));
  KOVRA_TRY_VOID(set_nonblocking(in_write.get()));
  KOVRA_TRY_VOID(set_nonblocking(out_read.get()));
  programs::Command command;
  command.program = launch.argv.front();
  command.argv = std::move(launch.argv);
  command.input = in_read.get();
  command.output = out_write.get();
  // bubblewrap hands every descriptor it inherits to the worker: it gets the filter and no other.
  command.placed.push_back({launch.filter.get(), platform::kCoreFilterFd});
  command.directory = "/";
  KOVRA_TRY(auto child, programs::spawn(command));
  return StoreChild{std::move(child), std::move(in_write), std::move(out_read)};
}

void end_store_child(const programs::Child& child) {
  end_child(child);
  reap(child);
}

JobRun run_store_job(const JobSandbox& sandbox, const std::string& job, Clock::time_point deadline,
                     const std::function<void(std::string_view line)>& on_line) {
  JobRun run;
  auto launch = sandbox_launch(sandbox);
  if (!launch) {
    run.error.emplace(std::move(launch).error());
    return run;
  }
  async::ChildCommand command;
  command.program = launch->argv.front();
  command.name = launch->argv.front();
  command.arguments.assign(launch->argv.begin() + 1, launch->argv.end());
  // bubblewrap hands every descriptor it inherits to the worker: it gets the filter and no other.
  command.placed.push_back({launch->filter.get(), platform::kCoreFilterFd});
  command.directory = "/";
  command.input = job + "\n";
  command.max_output = kOutputCap;
  command.end_group_at_exit = true;
  Lines lines(on_line);
  auto ended = async::run_owned_child_here(std::move(command), deadline,
                                           [&](std::string_view bytes) { lines.take(bytes); });
  run.end = end_of(ended.end);
  if (run.end == JobEnd::not_started) {
    run.error.emplace(ended.error ? std::move(*ended.error) : Error::coded("io", "the store job did not start"));
  }
  return run;
}

}  // namespace kovra::runtime::studios
