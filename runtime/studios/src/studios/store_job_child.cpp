// The Studio worker's store job run in the core's sandbox, to its end or its deadline.

#include "store_job_child.hpp"

#include "kovra/base/async/owned_child.hpp"
#include "kovra/platform/core_sandbox.hpp"
#include "kovra/runtime/studios/core_command.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A query's answer is at most one row past its 64 KiB budget; the job's other lines are short.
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
