// What a previous runtime's command left running, as the kernel knows it: its worker, and the
// group of a host shell's reaper; and the wait for both to end.

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "kovra/platform/process_group.hpp"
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

// The process holding a lock on the lease, none when no process does; -1 when that cannot be read.
std::optional<pid_t> lock_holder(int lease) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(lease, F_GETLK, &probe) != 0) return -1;
  if (probe.l_type == F_UNLCK) return std::nullopt;
  return probe.l_pid;
}

// No process of the group is alive; a zombie is not. A group that cannot be listed is not known
// to be gone.
bool group_gone(pid_t group) {
  auto members = platform::group_members(group, 64);
  if (!members) return false;
  platform::ProcProcesses kernel;
  for (pid_t member : *members) {
    auto start = kernel.start_time(member);
    if (start || start.error().code != "process_exited") return false;
  }
  return true;
}

// Follows one record's remains; `group` remembers the last lock holder seen.
bool remains_gone(const Remains& remains, std::optional<pid_t>& group) {
  if (remains.lease_unknown) return false;
  if (remains.worker && !worker_gone(*remains.worker)) return false;
  if (remains.group && !group_gone(*remains.group)) return false;
  return lease_released(remains, group);
}

// Blocks until `when` of `clock`, or of the steady clock when there is none.
void pause_until(const async::Clock* clock, async::Instant when) {
  if (clock == nullptr) return std::this_thread::sleep_until(when);
  struct Woken {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
  };
  auto woken = std::make_shared<Woken>();
  auto timer = clock->schedule(when, [woken] {
    std::lock_guard held(woken->lock);
    woken->done = true;
    woken->changed.notify_all();
  });
  std::unique_lock held(woken->lock);
  woken->changed.wait(held, [&] { return woken->done; });
}

}  // namespace

bool lease_released(const Remains& remains, std::optional<pid_t>& holder) {
  if (remains.lease_unknown) return false;
  if (!remains.lease.valid()) return true;
  const auto held = lock_holder(remains.lease.get());
  if (held) {
    if (*held > 0) holder = *held;
    return false;
  }
  return !holder || group_gone(*holder);
}

bool follow_lease(Remains& remains, const std::string& path) {
  const int opened = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int error = errno;
  remains.lease = Fd(opened);
  remains.lease_unknown = opened < 0 && error != ENOENT;
  return opened >= 0;
}

bool same_start(std::uint64_t read_us, std::uint64_t recorded_us) {
  constexpr std::uint64_t kBootTimeJitterUs = 1'000'000;
  const auto apart = read_us > recorded_us ? read_us - recorded_us : recorded_us - read_us;
  return apart <= kBootTimeJitterUs;
}

std::vector<bool> await_gone(const std::vector<Remains>& remains, std::chrono::milliseconds limit,
                             const async::Clock* clock) {
  const auto now = [clock] { return clock != nullptr ? clock->now() : std::chrono::steady_clock::now(); };
  const auto deadline = async::after(now(), limit);
  std::vector<bool> gone(remains.size(), false);
  std::vector<std::optional<pid_t>> groups(remains.size());
  while (true) {
    bool all = true;
    for (std::size_t i = 0; i < remains.size(); ++i) {
      if (!gone[i]) gone[i] = remains_gone(remains[i], groups[i]);
      all = all && (gone[i] || remains[i].lease_unknown);
    }
    if (all || now() >= deadline) return gone;
    pause_until(clock, async::after(now(), kGonePollInterval));
  }
}

}  // namespace kovra::tools_shell::processes
