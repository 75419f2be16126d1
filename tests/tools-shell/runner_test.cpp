// The shell worker's run against the real sandbox: exit statuses, the lease, refusals, and what a
// sandboxed command can and cannot reach, as root and as an unprivileged account.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "kovra/base/fd.hpp"
#include "kovra/platform/sandbox.hpp"
#include "kovra/tools_shell/runner.hpp"
#include "kovra/tools_files/shell_config.hpp"
#include "support/process_state.hpp"
#include "support/sandbox_guard.hpp"

namespace kovra::tools_shell {
namespace {

using kovra::testing::running;
using kovra::testing::sandbox_required;

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

// A folder tree for one run: the workspace, a folder outside the grant, the runtime's state and
// the lease folder.
class RunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::Sandbox::available()) {
      if (sandbox_required()) FAIL() << "bubblewrap cannot run here";
      GTEST_SKIP() << "bubblewrap cannot run here";
    }
    char pattern[] = "/var/tmp/kovra-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base = pattern;
    ::chmod(base.c_str(), 0755);
    for (const char* name : {"ws", "outside", "state", "leases"}) fs::create_directory(base / name);
    ::chmod((base / "ws").c_str(), 0777);
    ::chmod((base / "outside").c_str(), 0777);
    std::ofstream(base / "state" / "secret") << "key material";
    ::chmod((base / "state" / "secret").c_str(), 0644);
    std::ofstream(base / "token.json") << "{\"token\":\"t\"}";
    ::chmod((base / "token.json").c_str(), 0644);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!base.empty()) fs::remove_all(base, ignored);
  }

  // A configuration for `command` whose lease file exists, readable by `uid`.
  tools_files::WorkerConfig config_for(std::string command, bool sandbox = true, bool network = false, uid_t uid = 0) {
    tools_files::WorkerConfig config;
    config.root = (base / "ws").string();
    struct stat st {};
    ::stat(config.root.c_str(), &st);
    config.device = static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev));
    config.inode = st.st_ino;
    config.command = std::move(command);
    config.sandbox = sandbox;
    config.network = network;
    config.owner_pid = static_cast<std::uint32_t>(::getpid());
    config.owner_start = *tools_files::process_start_us(::getpid());
    config.lease_path = (base / "leases" / "kovra-exec-lease-1").string();
    config.lease_token = "0f8fad5b-d9cb-469f-a165-70867728950e";
    std::ofstream(config.lease_path) << config.lease_token;
    ::chmod(config.lease_path.c_str(), 0600);
    if (uid != 0) {
      (void)::chown((base / "leases").c_str(), uid, uid);
      (void)::chown(config.lease_path.c_str(), uid, uid);
    }
    return config;
  }

  runner::Options options() const {
    runner::Options out;
    out.reaper = KOVRA_SHELL_REAPER;
    out.masked = {(base / "state").string(), (base / "token.json").string()};
    out.account_shell = [] { return std::string("/bin/bash"); };
    return out;
  }

  struct Outcome {
    int status = -1;  // the worker's exit status: the result, or 126 for a refusal
    std::string output;
    std::string refusal;
  };
  // Runs the worker in a child process (as `uid` when not 0), with its output on a pipe;
  // `meanwhile` runs in the test while the child runs.
  Outcome run_worker(const tools_files::WorkerConfig& config, uid_t uid = 0,
                     const std::function<void()>& meanwhile = {}) {
    const std::string text = config.to_text();
    const auto opts = options();
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    int refusal_fds[2];
    EXPECT_EQ(::pipe(refusal_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      ::close(refusal_fds[0]);
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::dup2(pipe_fds[1], STDERR_FILENO);
      ::unsetenv("XDG_CACHE_HOME");
      if (uid != 0) {
        ::unsetenv("HOME");
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
          _exit(120);
        }
      }
      auto ended = runner::run(text, opts);
      if (!ended) {
        (void)!::write(refusal_fds[1], ended.error().message.data(), ended.error().message.size());
        _exit(runner::kRejected);
      }
      _exit(*ended);
    }
    ::close(pipe_fds[1]);
    ::close(refusal_fds[1]);
    worker = child;
    if (meanwhile) meanwhile();
    Outcome out;
    out.output = *fd::read_up_to(pipe_fds[0], 1 << 20);
    out.refusal = *fd::read_up_to(refusal_fds[0], 4096);
    ::close(pipe_fds[0]);
    ::close(refusal_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  }

  fs::path base;
  pid_t worker = -1;  // the running worker, while `meanwhile` runs
};


TEST_F(RunnerFixture, ExitStatusesAreTheShellsOrTheSignalsOne) {
  struct Case {
    std::string command;
    int status;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"echo hi", 0, "hi\n"},
      {"exit 3", 3, ""},
      {"exit 137", 137, ""},
      {"kill -9 $$", 128, ""},
      {"sleep 30 & exit 0", 0, ""},
      {"", 0, ""},
      {"printf '%s' \"$LANG $PWD\"", 0, "en_US.UTF-8 " + (base / "ws").string()},
  };
  for (const auto& c : cases) {
    auto outcome = run_worker(config_for(c.command));
    EXPECT_EQ(outcome.status, c.status) << c.command << ": " << outcome.output << outcome.refusal;
    EXPECT_EQ(outcome.output, c.output) << c.command;
  }
}

TEST_F(RunnerFixture, RemovingTheLeaseEndsTheCommandWith125) {
  const fs::path started = base / "ws" / "started";
  auto config = config_for("touch " + started.string() + "; sleep 30");
  std::chrono::steady_clock::time_point removed;
  auto outcome = run_worker(config, 0, [&] {
    for (int i = 0; i < 400 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    removed = std::chrono::steady_clock::now();
    fs::remove(config.lease_path);
  });
  EXPECT_EQ(outcome.status, 125) << outcome.output << outcome.refusal;
  EXPECT_LT(std::chrono::steady_clock::now() - removed, std::chrono::seconds(5));
}

// The owner makes the lease empty and writes its token once it has recorded the worker: the
// command starts only then, and never when the lease is withdrawn first.
TEST_F(RunnerFixture, TheCommandWaitsForItsLeaseToBeHandedOver) {
  for (const bool handed_over : {true, false}) {
    SCOPED_TRACE(handed_over ? "handed over" : "withdrawn");
    const fs::path ran = base / "ws" / "ran";
    fs::remove(ran);
    auto config = config_for("touch " + ran.string());
    std::ofstream(config.lease_path, std::ios::trunc).flush();
    bool early = true;
    auto outcome = run_worker(config, 0, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      early = fs::exists(ran);
      if (handed_over) {
        std::ofstream(config.lease_path) << config.lease_token;
      } else {
        fs::remove(config.lease_path);
      }
    });
    EXPECT_FALSE(early);
    if (handed_over) {
      EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.refusal;
      EXPECT_TRUE(fs::exists(ran));
    } else {
      EXPECT_EQ(outcome.status, runner::kRejected);
      EXPECT_EQ(outcome.refusal, "Task execution lease revoked");
      EXPECT_FALSE(fs::exists(ran));
    }
  }
}

// The token may land at any moment of the worker's wait, between its read of the empty lease and
// its look at the lease's size too: every handover starts the command. That moment is a few
// microseconds of each 2 ms poll; handovers spread over the wait met it about once in 140.
TEST_F(RunnerFixture, AHandoverAtAnyMomentOfTheWaitStartsTheCommand) {
  constexpr int kRounds = 500;
  std::mt19937 pick(7);
  std::uniform_int_distribution<int> delay_us(0, 6000);
  int refused = 0;
  std::string first;
  for (int i = 0; i < kRounds; ++i) {
    auto config = config_for("true", false, true);
    std::ofstream(config.lease_path, std::ios::trunc).flush();
    const auto delay = std::chrono::microseconds(delay_us(pick));
    auto outcome = run_worker(config, 0, [&] {
      std::this_thread::sleep_for(delay);
      // In one write, as the owner hands it over.
      Fd lease(::open(config.lease_path.c_str(), O_WRONLY | O_CLOEXEC));
      EXPECT_TRUE(fd::write_all(lease.get(), config.lease_token).has_value());
    });
    if (outcome.status == 0) continue;
    if (refused++ == 0) first = std::to_string(outcome.status) + " " + outcome.refusal;
  }
  EXPECT_EQ(refused, 0) << first;
}

TEST_F(RunnerFixture, RefusalsComeBeforeAnythingRuns) {
  struct Case {
    std::string name;
    tools_files::WorkerConfig config;
    std::string refusal;
  };
  std::vector<Case> cases;
  cases.push_back({"host shell without network", config_for("true", false, false),
                   "The account shell needs the network grant"});
  cases.push_back({"command too long", config_for(std::string(20001, 'x')), "Invalid shell configuration"});
  auto moved = config_for("true");
  moved.inode += 1;
  cases.push_back({"workspace changed", moved, "Granted project directory changed; select it again"});
  auto revoked = config_for("true");
  revoked.lease_token += "x";
  cases.push_back({"lease text differs", revoked, "Task execution lease revoked"});
  auto root = config_for("true");
  root.root = "/";
  struct stat st {};
  ::stat("/", &st);
  root.device = static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev));
  root.inode = st.st_ino;
  cases.push_back({"sandboxed in /", root, "A sandboxed command needs a folder"});
  for (const auto& c : cases) {
    auto outcome = run_worker(c.config);
    EXPECT_EQ(outcome.status, runner::kRejected) << c.name;
    EXPECT_EQ(outcome.refusal, c.refusal) << c.name;
  }
  // A command of exactly the largest size runs.
  EXPECT_EQ(run_worker(config_for(": " + std::string(19998, 'x'))).status, 0);
  // The host shell runs without the sandbox's variables.
  auto host = run_worker(config_for("printf '%s' \"${TMPDIR-none}\"", false, true));
  EXPECT_EQ(host.status, 0) << host.refusal;
  EXPECT_EQ(host.output, "none");
}

TEST(RunnerShell, OptionsFollowTheShellsName) {
  EXPECT_EQ(runner::shell_options("/bin/zsh"), std::vector<std::string>{"-f"});
  EXPECT_EQ(runner::shell_options("/opt/x/bash"), (std::vector<std::string>{"--noprofile", "--norc"}));
  EXPECT_TRUE(runner::shell_options("/usr/bin/fish").empty());
  EXPECT_TRUE(runner::shell_options("/bin/zsh5").empty());
}

// What a sandboxed command may reach, as root and as an account without privileges.
TEST_F(RunnerFixture, ConfinementHoldsForRootAndForAnUnprivilegedAccount) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const std::string ws = (base / "ws").string();

  struct Case {
    std::string name;
    std::string command;
    bool network;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"write in the workspace", "echo x > " + ws + "/made && cat " + ws + "/made", false, true},
      {"write in the task folder", "echo x > \"$TMPDIR/t\" && cat \"$TMPDIR/t\"", false, true},
      {"write to /dev/null", "echo x > /dev/null", false, true},
      {"write outside the grant", "echo x > " + (base / "outside" / "made").string(), false, false},
      {"write to /etc", "echo x > /etc/kovra-sandbox-test", false, false},
      {"read the lease", "cat " + (base / "leases" / "kovra-exec-lease-1").string(), false, false},
      {"read the runtime's state", "cat " + (base / "state" / "secret").string(), false, false},
      {"read the token file", "cat " + (base / "token.json").string() + " | grep -q token", false, false},
      {"connect to loopback without network", "exec 3<>/dev/tcp/127.0.0.1/" + port, false, false},
      {"connect to loopback with network", "exec 3<>/dev/tcp/127.0.0.1/" + port, true, true},
      {"read the system", "test -r /etc/passwd && cat /etc/hostname > /dev/null", false, true},
  };
  for (uid_t uid : {uid_t{0}, kNobody}) {
    if (uid != 0 && ::geteuid() != 0) continue;
    for (const auto& c : cases) {
      auto outcome = run_worker(config_for(c.command, true, c.network, uid), uid);
      EXPECT_EQ(outcome.status == 0, c.allowed)
          << "uid " << uid << ", " << c.name << ": " << outcome.status << " " << outcome.output << outcome.refusal;
    }
    EXPECT_FALSE(fs::exists(base / "outside" / "made"));
    EXPECT_FALSE(fs::exists("/etc/kovra-sandbox-test"));
    fs::remove(base / "ws" / "made");
  }
}

// The runtime's own folder stays hidden when the workspace is that folder or holds it, as the
// files tool refuses it.
TEST_F(RunnerFixture, TheRuntimesFolderStaysHiddenWhenTheWorkspaceIsItOrHoldsIt) {
  struct Case {
    std::string name;
    fs::path root;
    std::string command;
  } cases[] = {
      {"the workspace is the folder", base / "state", "ls -a; cat secret"},
      {"the workspace holds the folder", base, "ls -a state; cat state/secret"},
  };
  for (const auto& c : cases) {
    auto config = config_for(c.command);
    config.root = c.root.string();
    struct stat st {};
    ASSERT_EQ(::stat(config.root.c_str(), &st), 0);
    config.device = static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev));
    config.inode = st.st_ino;
    auto outcome = run_worker(config);
    EXPECT_EQ(outcome.status, 1) << c.name << ": " << outcome.output << outcome.refusal;
    EXPECT_TRUE(outcome.output.starts_with(".\n..\n")) << c.name << ": " << outcome.output;
    EXPECT_EQ(outcome.output.find("key material"), std::string::npos) << c.name << ": " << outcome.output;
  }
}

// A command of the account's own shell has no sandbox to die with its worker: its reaper ends the
// whole group as soon as the worker is gone, however the worker ended.
TEST_F(RunnerFixture, AHostCommandsGroupEndsWithAKilledWorker) {
  const fs::path pids = base / "ws" / "pids";
  auto config = config_for("sleep 30 & echo $! $$ > " + pids.string() + "; exec sleep 31", false, true);
  pid_t spawned = -1;
  pid_t shell = -1;
  pid_t group = -1;
  bool ended = false;
  // Checked while the worker's output is still read: the command holds it open while it runs.
  run_worker(config, 0, [&] {
    for (int i = 0; i < 400 && !(std::ifstream(pids) >> spawned >> shell); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    group = ::getpgid(shell);
    ::kill(worker, SIGKILL);
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = !running(spawned) && !running(shell) && !running(group);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended && group > 0) ::kill(-group, SIGKILL);
  });
  ASSERT_GT(spawned, 0);
  ASSERT_GT(shell, 0);
  ASSERT_GT(group, 0);
  EXPECT_NE(group, shell) << "the reaper leads the group";
  EXPECT_TRUE(ended) << "the command's group outlived its worker";
}

// What a host command starts may leave its group and its session, as `setsid` does: it still
// ends with the command, however the command ends.
TEST_F(RunnerFixture, EveryProcessOfAHostCommandEndsWithIt) {
  const fs::path pids = base / "ws" / "pids";
  struct Case {
    std::string name;
    std::string last;  // the command's last words, after it started its two sleeps
    std::function<void(const tools_files::WorkerConfig&)> end;
    int status;
  };
  const std::vector<Case> cases = {
      {"the worker is killed", "exec sleep 32", [this](const auto&) { ::kill(worker, SIGKILL); }, -1},
      {"the lease is withdrawn", "exec sleep 32", [](const auto& config) { fs::remove(config.lease_path); }, 125},
      {"the shell exits", "sleep 0.5", [](const auto&) {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pids);
    auto config = config_for("setsid sleep 30 & echo $! > " + pids.string() + "; sleep 31 & echo $! >> " +
                                 pids.string() + "; " + c.last,
                             false, true);
    std::vector<pid_t> started;
    bool left_session = false;
    bool ended = false;
    auto outcome = run_worker(config, 0, [&] {
      // The first sleep's pid is written before it has left the session.
      for (int i = 0; i < 400 && !left_session; ++i) {
        started.clear();
        std::ifstream in(pids);
        for (pid_t pid = 0; in >> pid;) started.push_back(pid);
        left_session = started.size() == 2 && ::getsid(started.front()) == started.front();
        if (!left_session) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      c.end(config);
      for (int i = 0; i < 100 && !ended; ++i) {
        ended = std::none_of(started.begin(), started.end(), running);
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      for (pid_t pid : started) ::kill(pid, SIGKILL);
    });
    ASSERT_EQ(started.size(), 2u) << outcome.output << outcome.refusal;
    EXPECT_TRUE(left_session) << "the first sleep was to leave the command's session";
    EXPECT_TRUE(ended) << "a process of the command outlived it";
    EXPECT_EQ(outcome.status, c.status) << outcome.output << outcome.refusal;
  }
}

}  // namespace
}  // namespace kovra::tools_shell
