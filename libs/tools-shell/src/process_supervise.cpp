// The supervision of one worker: its start, its input and output, the wait for its end,
// cancellation or time-out, the drain of its output and the record's final state.

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/spawn.hpp"
#include "kovra/platform/processes.hpp"
#include "kovra/tools_shell/processes.hpp"

namespace kovra::tools_shell::processes {
namespace {

using Descriptor = boost::asio::posix::stream_descriptor;
constexpr std::size_t kReadSize = 8192;
constexpr auto kStopGrace = std::chrono::seconds(4);
// Past its grace, a worker whose reaper still ends the command (slowly, on a busy machine) is
// waited for until the lease tells that the command is gone, for at most the first bound from the
// withdrawal; then it is killed with its group, and its end and what it ran are confirmed within
// the second. With the drain, all of it fits within the 12 s a stop waits for its confirmation.
constexpr auto kCommandEnd = std::chrono::seconds(7);
constexpr auto kKilledSettled = std::chrono::milliseconds(9500);
constexpr auto kRemainsPoll = std::chrono::milliseconds(20);
constexpr auto kDrain = std::chrono::seconds(2);
constexpr std::string_view kSpawnFailed = "Khong khoi dong duoc process manager";

void default_journal_failure() {
  std::fwrite(kJournalFailureLine.data(), 1, kJournalFailureLine.size(), stderr);
  std::fflush(stderr);
  std::_Exit(74);
}

// Persists the record's archived form; a failure ends the runtime. Called with the table locked.
async::Task<void> write_record(std::shared_ptr<Processes::Shared> shared, std::string id) {
  Process* record = shared->find(id);
  if (record == nullptr) co_return;
  json::Value payload = archive(id, *record);
  std::string run_id = record->run_id;
  std::string unit = record->unit;
  std::string status = record->status;
  auto saved = co_await shared->store->save(std::move(run_id), id, std::move(unit), std::move(status),
                                            std::move(payload));
  // The interval counts from the end of a write: a write slower than the interval (a large record
  // on a busy machine) would otherwise follow every chunk, and the output would crawl.
  if (Process* written = shared->find(id)) {
    written->saved_at = shared->settings.clock->now();
    if (saved && written->status != "running") shared->left_running.notify_all();
  }
  if (saved) co_return;
  if (shared->settings.journal_failed) {
    shared->settings.journal_failed();
  } else {
    default_journal_failure();
  }
}

// Writes the token into the empty lease file, which lets the worker start its command. A lease
// withdrawn meanwhile is not made again: the worker then refuses.
void hand_over_lease(const std::string& path, const std::string& token) {
  Fd file(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.valid()) (void)fd::write_all(file.get(), token);
}

struct Worker {
  pid_t pid = -1;
  Fd pidfd;
  Fd input;
  Fd output;
  Fd errors;
};

Result<Worker> spawn_worker(const std::vector<std::string>& argv) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fd::os_error(errno);
  Fd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return fd::os_error(errno);
  Fd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return fd::os_error(errno);
  Fd err_read(err[0]), err_write(err[1]);
  programs::Command command;
  command.program = argv.front();
  command.argv = argv;
  command.environment = {"PATH=" + tools_common::process::child_path()};
  command.input = in_read.get();
  command.output = out_write.get();
  command.errors = err_write.get();
  // The worker leads a group of its own, and what it starts stays in that group until it runs a
  // program that answers for itself (the reaper, the sandbox): the kill of the group then reaches
  // a child caught between its fork and its exec, which no lease check of its own can end.
  command.own_group = true;
  // The worker ends its command within one lease check of the runtime's death, and the lease names
  // the worker by its own pid.
  command.guarded = false;
  KOVRA_TRY(auto child, programs::spawn(command));
  Worker worker;
  worker.pid = child.pid;
  worker.pidfd = std::move(child.pidfd);
  worker.input = std::move(in_write);
  worker.output = std::move(out_read);
  worker.errors = std::move(err_read);
  return worker;
}

// How the worker ended, when that is known.
struct Ended {
  bool known = false;
  bool exited = false;  // ended by exit, not by a signal
  int code = 0;
};

bool wait_worker(Descriptor& pidfd, siginfo_t& info, int options) {
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.native_handle()), &info, options) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Waits for the worker's end, kills what is left in its group, and reaps it. The group is killed
// before the reaping, while the unreaped worker keeps its id from naming anything else.
async::Task<Ended> await_exit(std::shared_ptr<Descriptor> pidfd, pid_t group) {
  auto [error] = co_await pidfd->async_wait(Descriptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error) co_return Ended{};
  siginfo_t info{};
  if (!wait_worker(*pidfd, info, WEXITED | WNOWAIT)) co_return Ended{};
  (void)::kill(-group, SIGKILL);
  if (!wait_worker(*pidfd, info, WEXITED)) co_return Ended{};
  Ended out;
  out.known = true;
  out.exited = info.si_code == CLD_EXITED;
  out.code = out.exited ? info.si_status : 0;
  co_return out;
}

async::Task<Result<void>> read_output(Processes processes, std::string id, std::shared_ptr<Descriptor> pipe) {
  auto shared = processes.shared();
  std::array<char, kReadSize> buffer{};
  while (true) {
    auto [error, n] =
        co_await pipe->async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error == boost::asio::error::eof) co_return ok();
    if (error) co_return Error::coded("process_output", error.message());
    auto guard = co_await shared->lock.hold();
    Process* record = shared->find(id);
    if (record == nullptr) co_return Error::coded("process_disappeared", "Process disappeared");
    const std::size_t room = record->output.size() >= kOutputCap ? 0 : kOutputCap - record->output.size();
    const std::size_t take = std::min(room, n);
    record->output.append(buffer.data(), take);
    if (take < n) record->log_truncated = true;
    // Rewriting the whole record for every chunk is quadratic in the output: it is written at
    // most once per interval here, and always at the end.
    if (shared->settings.clock->now() - record->saved_at >= shared->settings.save_interval) {
      co_await write_record(shared, id);
    }
  }
}

// Kills the worker through its descriptor, not its pid: once the exit watcher has reaped it, the
// pid may name another process, while the descriptor names none and the kill fails.
bool kill_worker(Descriptor& pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd.native_handle(), SIGKILL, nullptr, 0) == 0;
}

// Waits for whichever comes first of the worker's end, the token and `deadline`; true when the
// worker ended.
async::Task<bool> first_of(async::JoinHandle<Ended>& exit, const async::CancellationToken* token,
                           std::shared_ptr<const async::Clock> clock, async::Instant deadline) {
  {
    async::detail::SleepSource timer(*clock, deadline);
    std::optional<async::detail::TokenSource> cancelled;
    if (token != nullptr) cancelled.emplace(*token);
    async::detail::Wait wait;
    wait.arm(exit.source());
    if (cancelled) wait.arm(*cancelled);
    wait.arm(timer);
    co_await wait.fired();
  }
  co_return exit.finished();
}

// Waits past the worker's grace for whichever comes first of its end, the lease's word that its
// command is gone, and `deadline`; true when the worker ended.
async::Task<bool> await_command_end(async::JoinHandle<Ended>& exit, const Remains& remains, async::Executor blocking,
                                    std::shared_ptr<const async::Clock> clock, async::Instant deadline) {
  std::optional<pid_t> holder;
  while (true) {
    auto look = async::run_blocking(blocking, [&remains, &holder] { return lease_released(remains, holder); });
    if (co_await std::move(look)) co_return exit.finished();
    const auto now = clock->now();
    if (now >= deadline) co_return exit.finished();
    if (co_await first_of(exit, nullptr, clock, std::min(deadline, async::after(now, kRemainsPoll)))) co_return true;
  }
}

// Ends the record of a command whose worker was never started: "cancelled", or "failed" as a
// worker that cannot start.
async::Task<void> end_unstarted(std::shared_ptr<Processes::Shared> shared, std::string id, std::string_view status) {
  auto guard = co_await shared->lock.hold();
  Process* record = shared->find(id);
  if (record == nullptr) co_return;
  record->status = std::string(status);
  if (status == "failed") {
    record->exit_code = 127;
    record->output = std::string(kSpawnFailed);
  }
  cleanup_lease(record->lease_path);
  co_await write_record(shared, id);
}

}  // namespace

async::Task<void> supervise(Processes processes, std::string id, std::vector<std::string> argv, std::string lease_path,
                            std::string lease_token, async::CancellationToken cancel, std::uint64_t timeout_seconds) {
  auto shared = processes.shared();
  auto clock = shared->settings.clock;
  if (cancel.is_cancelled()) {
    co_await end_unstarted(shared, id, "cancelled");
    co_return;
  }
  // What a killed worker may leave running is looked for as the next start would: the worker
  // itself, and the lock a host shell's reaper keeps on the lease while anything of the command
  // runs, read through this descriptor once the lease is gone. Without it the stop of a killed
  // worker could never tell whether its command still runs: a command whose lease cannot be opened
  // (no descriptor left, say) is not started, and fails as one whose worker cannot start; one whose
  // lease a stop removed meanwhile ends cancelled.
  Remains remains;
  if (!follow_lease(remains, lease_path)) {
    co_await end_unstarted(shared, id, cancel.is_cancelled() ? "cancelled" : "failed");
    co_return;
  }
  auto started = spawn_worker(argv);
  if (!started) {
    co_await end_unstarted(shared, id, "failed");
    co_return;
  }
  Worker worker = std::move(*started);
  remains.group = worker.pid;
  const auto executor = co_await boost::asio::this_coro::executor;
  {
    auto guard = co_await shared->lock.hold();
    if (Process* record = shared->find(id)) {
      record->input = std::make_shared<Fd>(std::move(worker.input));
      // The worker's identity is what lets the next start confirm its end after a crash, so the
      // worker waits for its lease until the record holds it; a worker whose start cannot be read
      // is left unnamed, and its record stays quarantined after a crash.
      platform::ProcProcesses kernel;
      if (auto start = kernel.start_time(worker.pid)) record->worker = WorkerIdentity{worker.pid, *start};
      remains.worker = record->worker;
      co_await write_record(shared, id);
    } else {
      worker.input.reset();
    }
  }
  hand_over_lease(lease_path, lease_token);
  auto out_pipe = std::make_shared<Descriptor>(executor, worker.output.release());
  auto err_pipe = std::make_shared<Descriptor>(executor, worker.errors.release());
  auto out_reader = async::spawn(executor, read_output(processes, id, out_pipe));
  auto err_reader = async::spawn(executor, read_output(processes, id, err_pipe));
  auto pidfd = std::make_shared<Descriptor>(executor, worker.pidfd.release());
  auto exit = async::spawn(executor, await_exit(pidfd, worker.pid));

  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(timeout_seconds, 946'080'000ULL));
  Ended ended;
  bool exited = co_await first_of(exit, &cancel, clock, async::after(clock->now(), limit));
  async::Instant withdrawn{};
  if (!exited) {
    if (!cancel.is_cancelled()) cancel.cancel();  // a time-out ends the process as a cancelled one
    cleanup_lease(lease_path);
    withdrawn = clock->now();
    exited = co_await first_of(exit, nullptr, clock, async::after(withdrawn, kStopGrace));
  }
  // A worker whose command is gone, or that does not answer its stop (stopped, or stuck before its
  // command runs), is killed with its group and reaped here. Then nothing is left to wait for: once
  // what it ran is gone too, its end is confirmed now, as the next start would confirm it, and what
  // the command held goes back with it.
  bool killed = false;
  if (!exited) {
    exited = co_await await_command_end(exit, remains, shared->settings.blocking, clock,
                                        async::after(withdrawn, kCommandEnd));
  }
  const auto settled_by = async::after(withdrawn, kKilledSettled);
  if (!exited) {
    killed = kill_worker(*pidfd);
    if (killed) exited = co_await first_of(exit, nullptr, clock, settled_by);
  }
  if (exited) {
    auto joined = co_await exit.join();
    if (joined.ok()) ended = joined.value();
  }
  bool remains_gone = false;
  if (killed && ended.known) {
    const auto left_for = std::chrono::duration_cast<std::chrono::milliseconds>(settled_by - clock->now());
    auto looking = async::run_blocking(shared->settings.blocking, [&remains, clock, left_for]() -> bool {
      std::vector<Remains> left;
      left.push_back(std::move(remains));
      return await_gone(left, std::max(left_for, std::chrono::milliseconds(0)), clock.get()).front();
    });
    remains_gone = co_await std::move(looking);
  }

  // The output drains after the worker's end; readers that outlive the drain are aborted.
  bool drained = true;
  const auto drain_end = async::after(clock->now(), kDrain);
  while (!(out_reader.finished() && err_reader.finished())) {
    {
      async::detail::SleepSource timer(*clock, drain_end);
      async::detail::Wait wait;
      if (!out_reader.finished()) wait.arm(out_reader.source());
      if (!err_reader.finished()) wait.arm(err_reader.source());
      wait.arm(timer);
      co_await wait.fired();
    }
    if (clock->now() >= drain_end && !(out_reader.finished() && err_reader.finished())) {
      drained = false;
      boost::system::error_code ignored;
      out_pipe->cancel(ignored);
      err_pipe->cancel(ignored);
      break;
    }
  }
  bool confirmed = false;
  if (drained) {
    auto out_end = co_await out_reader.join();
    auto err_end = co_await err_reader.join();
    const bool readers_ok = out_end.ok() && bool(out_end.value()) && err_end.ok() && bool(err_end.value());
    const bool stop_confirmed = (ended.known && ended.exited && ended.code == 125) || remains_gone;
    confirmed = readers_ok && (!cancel.is_cancelled() || stop_confirmed);
  }

  {
    auto guard = co_await shared->lock.hold();
    if (Process* record = shared->find(id)) {
      if (!ended.known || !confirmed) {
        record->status = "cleanup_unconfirmed";
      } else {
        record->status = cancel.is_cancelled() ? "cancelled" : "exited";
      }
      record->exit_code = ended.known && ended.exited ? std::optional<std::int32_t>(ended.code) : std::nullopt;
      record->input.reset();
      cleanup_lease(record->lease_path);
      co_await write_record(shared, id);
    }
  }
  // A worker never seen to exit is killed; the exit watcher reaps it.
  if (!ended.known) (void)kill_worker(*pidfd);
}

}  // namespace kovra::tools_shell::processes
