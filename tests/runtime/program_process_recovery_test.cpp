// Start-up recovery of tool processes a previous runtime left behind: which records are confirmed
// gone and saved interrupted, which stay quarantined and why, and which lease files go.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/spawn.hpp"
#include "kovra/platform/processes.hpp"
#include "kovra/runtime/program/process_recovery.hpp"

namespace kovra::runtime::program {
namespace {

namespace fs = std::filesystem;
namespace processes = tools_shell::processes;

// A child that runs until it is killed (or, `exited`, has ended and is not reaped yet), and its
// identity.
struct LiveChild {
  pid_t pid = ::fork();
  explicit LiveChild(bool exited = false) {
    if (pid == 0) {
      if (!exited) ::pause();
      ::_exit(0);
    }
    siginfo_t info{};
    if (exited) ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
  ~LiveChild() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  json::Object identity() const {
    platform::ProcProcesses kernel;
    auto start = kernel.start_time(pid);
    return json::Object{{"worker_pid", pid}, {"worker_start_us", start ? *start : 0}};
  }
};

// A child that has exited and been reaped: its pid names nobody (for a while).
std::int64_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(ProgramProcessRecovery, ConfirmsEndedWorkersAndQuarantinesTheRest) {
  std::random_device random;
  fs::path temp = fs::temp_directory_path() / ("kovra-recovery-" + std::to_string(random()));
  fs::path elsewhere = temp / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string unit = "kovra-task-" + std::string(32, 'A');
  LiveChild live;
  LiveChild zombie(true);
  const json::Object gone{{"worker_pid", ended_pid()}, {"worker_start_us", 1}};
  auto identity_of_live_with_other_start = live.identity();
  identity_of_live_with_other_start["worker_start_us"] = 5;  // the pid was reused since
  auto record = [&](json::Value u, std::optional<fs::path> lease, json::Object worker = {}) {
    json::Object o{{"unit", std::move(u)}, {"command_preview", "sleep 30"}, {"output", "partial"}};
    if (lease) o["lease_path"] = lease->string();
    for (const auto& member : worker) o[member.key()] = member.value();
    return store::ProcessRow{"p-1", "run-1", unit, "running", json::Value(o)};
  };
  struct Case {
    std::string name;
    std::vector<store::ProcessRow> rows;
    std::string pending;                           // empty: nothing stays quarantined
    std::size_t ended = 0;                         // records confirmed and saved interrupted
    std::vector<std::pair<fs::path, bool>> files;  // lease files and whether they remain
    std::string lease_text = "token";             // what the lease files hold
  };
  const std::vector<Case> cases = {
      {"nothing left", {}, "", 0, {}},
      {"a worker never named",
       {record(json::String(unit), temp / "kovra-exec-lease-1")},
       "Previous process cleanup is unconfirmed",
       0,
       {{temp / "kovra-exec-lease-1", false}}},
      {"a command whose lease was never handed over",
       {record(json::String(unit), temp / "kovra-exec-lease-8")},
       "",
       1,
       {{temp / "kovra-exec-lease-8", false}},
       ""},
      {"a zombie worker", {record(json::String(unit), temp / "kovra-exec-lease-9", zombie.identity())}, "", 1, {}},
      {"an ended worker",
       {record(json::String(unit), temp / "kovra-exec-lease-2", gone)},
       "",
       1,
       {{temp / "kovra-exec-lease-2", false}}},
      {"a reused pid",
       {record(json::String(unit), temp / "kovra-exec-lease-3", identity_of_live_with_other_start)},
       "",
       1,
       {}},
      {"a worker that goes on",
       {record(json::String(unit), temp / "kovra-exec-lease-4", live.identity())},
       "Previous process cleanup is unconfirmed",
       0,
       {{temp / "kovra-exec-lease-4", false}}},
      {"an identity that is no pid",
       {record(json::String(unit), std::nullopt, {{"worker_pid", 0}, {"worker_start_us", 1}})},
       "Previous process cleanup is unconfirmed",
       0,
       {}},
      {"a lease elsewhere",
       {record(json::String(unit), elsewhere / "kovra-exec-lease-5", gone)},
       "",
       1,
       {{elsewhere / "kovra-exec-lease-5", true}}},
      {"another name", {record(json::String(unit), temp / "other-6", gone)}, "", 1, {{temp / "other-6", true}}},
      {"no unit", {{"p-1", "run-1", unit, "running", json::Object{}}}, "Missing service identity", 0, {}},
      {"not an object", {{"p-1", "run-1", unit, "running", nullptr}}, "Missing service identity", 0, {}},
      {"unit not text", {record(7, std::nullopt, gone)}, "Missing service identity", 0, {}},
      {"31 digits",
       {record(json::String("kovra-task-" + std::string(31, 'a')), std::nullopt, gone)},
       "Invalid process identity",
       0,
       {}},
      {"a bad record does not keep a good one",
       {record(json::String("kovra-task-" + std::string(32, 'g')), std::nullopt),
        record(json::String(unit), temp / "kovra-exec-lease-7", gone)},
       "Invalid process identity",
       1,
       {{temp / "kovra-exec-lease-7", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, remains] : c.files) std::ofstream(path) << c.lease_text;
    // One look: what is gone is gone at the first, and what goes on would go on for any limit.
    auto recovered = sort_process_records(c.rows, temp, std::chrono::milliseconds(0));
    EXPECT_EQ(recovered.pending ? recovered.pending->message : "", c.pending);
    ASSERT_EQ(recovered.ended.size(), c.ended);
    ASSERT_EQ(recovered.listed.size(), c.ended);
    for (std::size_t i = 0; i < c.ended; ++i) {
      const auto& saved = recovered.ended[i];
      EXPECT_EQ(saved.status, "interrupted");
      EXPECT_EQ(saved.payload.at("status"), json::Value("interrupted"));
      EXPECT_EQ(saved.payload.at("note"), json::Value(processes::kInterruptedNote));
      EXPECT_EQ(saved.payload.at("output"), json::Value("partial"));
      EXPECT_EQ(recovered.listed[i].second.command_preview, std::optional<std::string>("sleep 30"));
    }
    for (const auto& [path, remains] : c.files) EXPECT_EQ(fs::exists(path), remains) << path;
  }
  fs::remove_all(temp);
}

// A host shell's command as its worker left it: the real reaper leading the command's group and
// holding its lock on the lease, with the worker's end of the owner pipe kept here.
struct HostCommand {
  Fd owner;  // the worker's end
  pid_t reaper = -1;
  pid_t command = -1;

  explicit HostCommand(const fs::path& lease, const fs::path& pid_file) {
    std::ofstream(lease) << "token";
    Fd held(::open(lease.c_str(), O_RDONLY | O_CLOEXEC));
    int pipe_ends[2];
    int status_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0 || ::pipe2(status_ends, O_CLOEXEC) != 0) return;
    Fd owner_read(pipe_ends[0]), status_read(status_ends[0]), status_write(status_ends[1]);
    owner = Fd(pipe_ends[1]);
    programs::Command spawned;
    spawned.program = KOVRA_SHELL_REAPER;
    spawned.argv = {KOVRA_SHELL_REAPER, "--owner", "3", "--hold", "4", "5", "/bin/sh", "-c",
                    "echo $$ > '" + pid_file.string() + "'; exec sleep 30"};
    spawned.placed = {{owner_read.get(), 3}, {held.get(), 4}, {status_write.get(), 5}};
    auto child = programs::spawn(spawned);
    if (!child) return;
    reaper = child->pid;
    for (int i = 0; i < 250 && command <= 0; ++i) {
      std::ifstream in(pid_file);
      in >> command;
      if (command <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~HostCommand() {
    if (reaper > 0) ::kill(-reaper, SIGKILL);
    if (reaper > 0) ::waitpid(reaper, nullptr, 0);
  }
  bool command_alive() const {
    platform::ProcProcesses kernel;
    return command > 0 && kernel.start_time(command).has_value();
  }
  // Blocks until the reaper and the command have ended, the group killed; false if the command
  // does not within the patience (a hung test).
  bool group_ended() {
    Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, command, 0)));
    if (reaper > 0 && ::waitpid(reaper, nullptr, 0) == reaper) reaper = -1;
    if (!ended.valid()) return errno == ESRCH;
    pollfd watch{ended.get(), POLLIN, 0};
    return ::poll(&watch, 1, 30'000) == 1;
  }
};

// A worker killed with its runtime leaves its command's reaper running until it notices: the next
// start settles the record only once the reaper has ended the group, and never while it runs.
TEST(ProgramProcessRecovery, WaitsForAHostShellsGroupBeforeSettlingItsRecord) {
  std::random_device random;
  fs::path temp = fs::temp_directory_path() / ("kovra-recovery-" + std::to_string(random()));
  fs::create_directories(temp);
  const std::string unit = "kovra-task-" + std::string(32, 'b');
  const json::Object gone{{"worker_pid", ended_pid()}, {"worker_start_us", 1}};
  auto record = [&](const fs::path& lease) {
    json::Object o{{"unit", unit}, {"command_preview", "sleep 30"}, {"output", ""}, {"lease_path", lease.string()}};
    for (const auto& member : gone) o[member.key()] = member.value();
    return store::ProcessRow{"p-1", "run-1", unit, "running", json::Value(o)};
  };

  // The wait runs on a thread of its own, on a clock the test moves once it has looked.
  async::ManualClock clock;
  const auto sorting = [&](const fs::path& lease) {
    return std::async(std::launch::async, [&, lease] {
      return sort_process_records({record(lease)}, temp, kWorkerStopLimit, &clock);
    });
  };

  // Its reaper still runs: the wait ends at its limit and leaves the group alone.
  HostCommand lingering(temp / "kovra-exec-lease-1", temp / "pid-1");
  ASSERT_TRUE(lingering.command_alive());
  auto holding = sorting(temp / "kovra-exec-lease-1");
  ASSERT_TRUE(clock.wait_for_sleepers(1)) << "the wait ended at its first look";
  clock.advance(kWorkerStopLimit);
  auto held = holding.get();
  ASSERT_TRUE(held.pending);
  EXPECT_EQ(held.pending->message, "Previous process cleanup is unconfirmed");
  EXPECT_TRUE(held.ended.empty());
  EXPECT_TRUE(lingering.command_alive());

  // The worker dies while the wait looks: its reaper ends the group, and only then is the record
  // settled.
  HostCommand ending(temp / "kovra-exec-lease-2", temp / "pid-2");
  ASSERT_TRUE(ending.command_alive());
  auto settling = sorting(temp / "kovra-exec-lease-2");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(settling.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ending.owner.reset();
  ASSERT_TRUE(ending.group_ended());
  clock.advance(std::chrono::milliseconds(20));
  if (settling.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the group is gone, and the wait goes on";
    clock.advance(kWorkerStopLimit);
  }
  auto settled = settling.get();
  EXPECT_FALSE(settled.pending) << settled.pending->message;
  EXPECT_EQ(settled.ended.size(), 1u);
  fs::remove_all(temp);
}

}  // namespace
}  // namespace kovra::runtime::program
