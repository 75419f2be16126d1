// A command's worker as the kernel knows it, and the wait for a previous runtime's workers to end.

#include <signal.h>

#include <cerrno>
#include <thread>

#include "kovra/platform/processes.hpp"
#include "kovra/tools_shell/processes.hpp"

namespace kovra::tools_shell::processes {
namespace {

constexpr auto kGonePollInterval = std::chrono::milliseconds(20);

// Whether the worker is known to have ended: no such process, a zombie, or another process under
// its pid. A process that exists but whose record cannot be read is not known to be gone.
bool worker_gone(const WorkerIdentity& worker) {
  if (worker.pid <= 0) return false;
  if (::kill(static_cast<pid_t>(worker.pid), 0) != 0 && errno == ESRCH) return true;
  platform::ProcProcesses kernel;
  auto start = kernel.start_time(static_cast<int>(worker.pid));
  if (!start) return start.error().code == "process_exited";
  return !same_start(*start, worker.start_us);
}

}  // namespace

bool same_start(std::uint64_t read_us, std::uint64_t recorded_us) {
  constexpr std::uint64_t kBootTimeJitterUs = 1'000'000;
  const auto apart = read_us > recorded_us ? read_us - recorded_us : recorded_us - read_us;
  return apart <= kBootTimeJitterUs;
}

std::vector<bool> await_workers_gone(const std::vector<WorkerIdentity>& workers, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<bool> gone(workers.size(), false);
  while (true) {
    bool all = true;
    for (std::size_t i = 0; i < workers.size(); ++i) {
      if (!gone[i]) gone[i] = worker_gone(workers[i]);
      all = all && gone[i];
    }
    if (all || std::chrono::steady_clock::now() >= deadline) return gone;
    std::this_thread::sleep_for(kGonePollInterval);
  }
}

}  // namespace kovra::tools_shell::processes
