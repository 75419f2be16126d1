// The browser worker process: spawn, serial requests under their time limit, confirmed shutdown.

#include "kovra/tools_browser/browser_worker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "kovra/base/spawn.hpp"

namespace kovra::tools_browser {

// Runs a script as a child process and exchanges framed JSON with it over two pipes, the child's
// standard input and output. A request first collects an unfinished earlier one and checks that
// the child still lives, then runs as a spawned task that holds the link's lock while it waits for
// the reply. That task shares ownership of the link, so the link outlives the Browser if need be.
// Shutdown cancels the pending task, kills the child and polls until its exit has been collected.
struct Browser::Link {
  async::AsyncMutex lock;
  std::unique_ptr<Transport> transport;
};

namespace {

// Inherited values of the two variables are dropped before ours are appended, so the child finds
// exactly one entry for each. The prefixes include the equals sign, so a variable whose name is
// merely longer is kept.
std::vector<std::string> worker_environment() {
  std::vector<std::string> out;
  for (auto& entry : programs::own_environment()) {
    if (entry.starts_with("ELECTRON_RUN_AS_NODE=") || entry.starts_with("KOVRA_BROWSER_EVENTS=")) continue;
    out.push_back(std::move(entry));
  }
  out.emplace_back("ELECTRON_RUN_AS_NODE=1");
  out.emplace_back("KOVRA_BROWSER_EVENTS=1");
  return out;
}

async::Task<Result<json::Value>> exchange(std::shared_ptr<Browser::Link> link, std::string method, json::Value params,
                                          std::shared_ptr<const async::Clock> clock, async::Duration limit,
                                          async::CancellationToken abort) {
  auto guard = co_await link->lock.hold();
  // The limit counts from the moment the link is ours.
  auto abandon = abort.child();
  auto timer = clock->schedule(async::after(clock->now(), limit), [abandon] { abandon.cancel(); });
  auto out = co_await link->transport->request(std::move(method), std::move(params), abandon,
                                               std::string(text::kWorkerTimedOut));
  timer->cancel();
  co_return out;
}

}  // namespace

Result<std::shared_ptr<Browser>> Browser::spawn(const std::string& program, const std::string& script,
                                                async::Executor executor, std::shared_ptr<const async::Clock> clock,
                                                WorkerTiming timing) {
  // A script that cannot be read would start a process that dies at once; every status read of
  // the system would then pay for starting it again. Its absence is the start's own failure.
  if (::access(script.c_str(), R_OK) != 0) return fd::os_error(errno);
  int to_child[2];
  int from_child[2];
  // Each pair of ends goes into Fd owners at once, so a failure further down closes them.
  // Close-on-exec keeps the runtime's own ends out of the child.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return fd::os_error(errno);
  Fd child_in(to_child[0]);
  Fd writer(to_child[1]);
  if (::pipe2(from_child, O_CLOEXEC) != 0) return fd::os_error(errno);
  Fd reader(from_child[0]);
  Fd child_out(from_child[1]);

  programs::Command command;
  command.program = program;
  command.argv = {program, script};
  command.environment = worker_environment();
  // The runtime's copies of the child's ends close when this function returns. If the output end
  // stayed open here, the reader would never see end of file after the child died.
  command.input = child_in.get();
  command.output = child_out.get();
  command.own_group = false;  // it stays in the runtime's own group
  KOVRA_TRY(auto child, programs::spawn(command));
  const pid_t pid = child.pid;

  std::shared_ptr<Browser> out(new Browser());
  out->pid_ = pid;
  out->pidfd_ = std::move(child.pidfd);
  out->executor_ = std::move(executor);
  out->clock_ = std::move(clock);
  out->timing_ = timing;
  out->link_ = std::make_shared<Link>();
  out->link_->transport = Transport::start(std::move(writer), std::move(reader), {}, out->readiness_);
  return out;
}

Browser::~Browser() {
  abort_pending_.cancel();
  // A pid of 0 or below must not reach kill, where it addresses a whole group or more rather than
  // one process.
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Collecting the exit status on a detached thread avoids a zombie without blocking the
  // destructor. The pid is captured by value because the object is gone by then.
  std::thread([pid = pid_] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void Browser::end_now() noexcept {
  // The pidfd, not the pid: once reaped, the pid may name another process.
  if (pidfd_.valid()) (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

// Collects the exit status without waiting. The result is remembered because a second waitpid on a
// collected child would fail instead of reporting the exit.
Result<bool> Browser::exited() {
  if (reaped_) return true;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got < 0) return fd::os_error(errno);
  if (got == 0) return false;
  reaped_ = true;
  return true;
}

async::Task<void> Browser::collect_pending() {
  if (!pending_) co_return;
  // The handle is moved out and the member cleared before the wait, so `pending_` does not name a
  // task that is already being joined.
  auto handle = std::move(*pending_);
  pending_.reset();
  co_await handle.join();
}

async::Task<Result<json::Value>> Browser::request(std::string method, json::Value params) {
  co_await collect_pending();
  auto gone = exited();
  if (!gone) co_return std::move(gone).error();
  if (*gone) co_return Error::coded("browser_worker_stopped", text::kWorkerStopped);
  pending_ = async::spawn(executor_, exchange(link_, std::move(method), std::move(params), clock_, timing_.request,
                                              abort_pending_));
  auto joined = co_await pending_->join();
  pending_.reset();
  // This is a failure of the task itself; an ordinary request failure travels inside the joined
  // value.
  if (!joined.ok()) {
    co_return Error::coded("browser_worker_task", "The browser request task failed unexpectedly: " + joined.what());
  }
  co_return std::move(joined).value();
}

async::Task<Result<void>> Browser::shutdown() {
  if (pending_) {
    abort_pending_.cancel();
    co_await collect_pending();
    // A cancelled token stays cancelled, so later requests need a fresh one or they would be
    // abandoned at once.
    abort_pending_ = async::CancellationToken();
  }
  auto gone = exited();
  if (!gone) co_return std::move(gone).error();
  if (*gone) co_return ok();
  // The pid still names our child: exited() has just answered false, so it has not been collected
  // and its number cannot be reused.
  if (::kill(pid_, SIGKILL) != 0) co_return fd::os_error(errno);
  const auto deadline = clock_->now() + timing_.exit;
  while (clock_->now() < deadline) {
    gone = exited();
    if (!gone) co_return std::move(gone).error();
    if (*gone) co_return ok();
    co_await async::sleep_for(clock_, std::chrono::milliseconds(20));
  }
  // `reaped_` is still false here, so a later call can check and collect the child again.
  co_return Error::coded("browser_worker_unconfirmed", text::kWorkerUnconfirmed);
}

}  // namespace kovra::tools_browser
