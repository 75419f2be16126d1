// A sandbox check that never ends: the runtime runs in a mount namespace of its own in which
// /usr/bin/bwrap is a script that only sleeps. Its first `bootstrap` is answered once the check's
// 5 s limit has passed, with no shell mode available, and nothing of the check is left running;
// and an end of input while the check still runs ends the runtime and the check with it. What the
// check found, that time-out, a refusal with bubblewrap's words or a working sandbox, is one record
// of the runtime log.
//
// And the real check cut by a kill: 200 starts, each killed with SIGKILL (the runtime alone, or its
// whole process group) a random moment after `runtime.init` was answered, when the start has just
// set its check going; 2 s after each kill no process the runtime started may run. The test is the
// subreaper of what it starts, so whatever a kill leaves comes to it and is seen among its own
// descendants. The loop runs as a test of its own (tests/e2e/CMakeLists.txt).

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/limit_bounds.hpp"
#include "e2e/machine_processes.hpp"
#include "e2e/runtime_process.hpp"

namespace kovra::e2e {
namespace sandbox_probe {
namespace {

namespace fs = std::filesystem;

void place_program(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms(0755));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether `pid` still runs the launch guard of the check.
bool guard_running(int pid) {
  const std::string line = command_line(pid);
  return line.find("--guard") != std::string::npos && line.find("/usr/bin/bwrap") != std::string::npos;
}

// A script that starts the installed runtime in a mount namespace of its own, in which
// /usr/bin/bwrap is `fake`.
fs::path fake_bubblewrap_launcher(const fs::path& dir, const fs::path& fake) {
  const fs::path launcher = dir / "start-runtime";
  place_program(launcher, "#!/bin/sh\nexec /usr/bin/unshare --mount --propagation private /bin/sh -c 'mount --bind " +
                              fake.string() + " /usr/bin/bwrap && exec \"$0\"' " KOVRA_INSTALLED_RUNTIME "\n");
  return launcher;
}

// The fields of the runtime log's records of the sandbox check.
std::vector<json::Object> check_records(const fs::path& data) {
  std::vector<json::Object> out;
  std::ifstream log(data / "logs" / "runtime.log");
  for (std::string line; std::getline(log, line);) {
    if (line.find("\"sandbox_check\"") == std::string::npos) continue;
    auto record = json::parse(line);
    if (!record || !record->is_object() || !record->as_object().contains("fields")) continue;
    const auto& fields = record->at("fields");
    if (fields.is_object() && fields.as_object().if_contains("event") != nullptr &&
        fields.at("event") == json::Value("sandbox_check")) {
      out.push_back(fields.as_object());
    }
  }
  return out;
}

// The log's record of the check, once the runtime has written it.
bool check_logged(const fs::path& data) {
  for (int i = 0; i < 1200; ++i) {
    if (!check_records(data).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(SandboxProbe, ACheckThatNeverEndsCountsAsUnavailableAndEndsWithTheRuntime) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of the runtime's own needs root";
  struct Case {
    const char* name;
    bool input_ends_during_the_check;
  };
  const std::vector<Case> cases = {{"answered", false}, {"input ends during the check", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string sleep = own_sleep(120);
    const fs::path fake = dir.path() / "bwrap";
    const fs::path runs = dir.path() / "runs";
    place_program(fake, "#!/bin/sh\necho run >>" + runs.string() + "\nexec /bin/" + sleep + "\n");
    RuntimeProcess program({}, {}, fake_bubblewrap_launcher(dir.path(), fake).string());
    auto init = initialise(program, dir.path() / "data");
    ASSERT_TRUE(init && init->as_object().contains("result")) << program.stderr_text();

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.send(request("b", "bootstrap")));
    // The check has started: its guard is the sleep's parent.
    std::vector<int> sleeping;
    for (int i = 0; i < 600 && sleeping.empty(); ++i) {
      sleeping = processes_with(sleep);
      if (sleeping.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(sleeping.size(), 1u) << program.stderr_text();
    const int guard = parent_of(sleeping.front());
    EXPECT_TRUE(guard_running(guard));

    if (c.input_ends_during_the_check) {
      program.close_input();
      const auto status = program.wait_exit(60s);
      ASSERT_TRUE(status) << "still running after the end of its input";
      EXPECT_EQ(*status, 0) << program.stderr_text();
    } else {
      const auto reply = program.read_reply(60s);
      ASSERT_TRUE(reply && reply->as_object().contains("result")) << program.stderr_text();
      // Only the check's 5 s limit ends it.
      EXPECT_TRUE(ended_by_limit(std::chrono::steady_clock::now() - asked, 5s));
      EXPECT_EQ(json::to_string(reply->at("result").at("shell_support")),
                R"({"sandbox":false,"sandbox_network":false,"host":false})");
      // The answer stands: a second bootstrap starts no check again.
      ASSERT_TRUE(program.send(request("again", "bootstrap")));
      const auto again = program.read_reply(60s);
      ASSERT_TRUE(again && again->as_object().contains("result")) << program.stderr_text();
      EXPECT_EQ(json::to_string(again->at("result").at("shell_support")),
                R"({"sandbox":false,"sandbox_network":false,"host":false})");
      EXPECT_EQ(read_text(runs), "run\n");
    }
    // Nothing of the check outlives its limit or the runtime: a signalled process may take a moment
    // to go.
    for (int i = 0; i < 200 && (!processes_with(sleep).empty() || guard_running(guard)); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(processes_with(sleep).empty());
    EXPECT_FALSE(guard_running(guard));
    if (!c.input_ends_during_the_check) {
      program.close_input();
      EXPECT_EQ(program.wait_exit(60s), 0) << program.stderr_text();
      // The log tells why the shell is missing.
      const auto records = check_records(dir.path() / "data");
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records.front().at("result"), json::Value("timed_out"));
      EXPECT_EQ(records.front().at("limit_ms"), json::Value(5000));
    }
  }
}

// The check's answer is one record of the runtime log, on every start: available, or unavailable
// with how bubblewrap failed and the first line it said.
TEST(SandboxProbe, TheCheckIsOneRecordOfTheLogWithWhatItFound) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
  struct Case {
    const char* name;
    const char* fake;  // the script in bubblewrap's place; none: the real one
    const char* result;
    const char* reason;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"available", nullptr, "available", nullptr, nullptr},
      {"refused", "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\necho more >&2\nexit 1\n",
       "unavailable", "exit status 1", "bwrap: No permissions to create new namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fake != nullptr && ::geteuid() != 0) continue;  // a mount namespace of the runtime's own needs root
    TempDir dir;
    std::string program_path;
    if (c.fake != nullptr) {
      place_program(dir.path() / "bwrap", c.fake);
      program_path = fake_bubblewrap_launcher(dir.path(), dir.path() / "bwrap").string();
    } else {
      program_path = KOVRA_INSTALLED_RUNTIME;
    }
    RuntimeProcess program({}, {}, program_path);
    const fs::path data = dir.path() / "data";
    auto init = initialise(program, data);
    ASSERT_TRUE(init && init->as_object().contains("result")) << program.stderr_text();
    ASSERT_TRUE(check_logged(data)) << program.stderr_text();
    program.close_input();
    EXPECT_EQ(program.wait_exit(60s), 0) << program.stderr_text();
    const auto records = check_records(data);
    ASSERT_EQ(records.size(), 1u);
    const json::Object& record = records.front();
    EXPECT_EQ(record.at("result"), json::Value(c.result)) << json::to_string(record);
    EXPECT_TRUE(record.at("took_ms").is_int64()) << json::to_string(record);
    if (c.reason != nullptr) {
      EXPECT_EQ(record.at("reason"), json::Value(c.reason)) << json::to_string(record);
      EXPECT_EQ(record.at("detail"), json::Value(c.detail)) << json::to_string(record);
    } else {
      EXPECT_FALSE(record.contains("reason")) << json::to_string(record);
    }
  }
}

// The processes below `parent` that still run, walking down each thread's list of children.
void add_running_below(pid_t parent, std::vector<pid_t>& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(("/proc/" + std::to_string(parent) + "/task").c_str()),
                                            &::closedir);
  if (!tasks) return;
  while (const dirent* task = ::readdir(tasks.get())) {
    if (task->d_name[0] == '.') continue;
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + task->d_name + "/children");
    pid_t child = 0;
    while (children >> child) {
      const auto fields = stat_fields(child);
      if (!fields || fields->front() == "Z") continue;
      out.push_back(child);
      add_running_below(child, out);
    }
  }
}

// What still runs below this process, once every child that ended has been reaped.
std::vector<pid_t> running_below_test() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::vector<pid_t> out;
  add_running_below(::getpid(), out);
  return out;
}

// The lowest-numbered processor this process may run on.
int first_allowed_processor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  }
  return 0;
}

// This process takes in whatever the processes it starts leave behind, for the length of a case.
class Subreaper {
 public:
  Subreaper() { made_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
  bool made() const { return made_; }

 private:
  bool made_ = false;
};

TEST(SandboxProbeKillLoop, AStartKilledDuringItsCheckLeavesNoProcessOfIt) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
  constexpr int kStarts = 200;
  constexpr auto kLeft = std::chrono::seconds(2);
  Subreaper subreaper;
  ASSERT_TRUE(subreaper.made());
  ASSERT_TRUE(running_below_test().empty()) << "the case must start with nothing below it";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // The start sets its check going as it answers `runtime.init`; a check takes some milliseconds.
  std::uniform_int_distribution<int> after_answer_us(0, 40000);
  // The runtime and all it starts share one processor, as on a busy machine: a process that was
  // just woken there waits while another runs, which is where a kill finds the check half made.
  const std::string core = std::to_string(first_allowed_processor());
  // One folder for all: the check is made on every start, and a start's own cost is the loop's.
  TempDir dir;
  int cut = 0;  // kills that came while the runtime had a process of its own running
  int made = 0;
  for (int start = 0; start < kStarts; ++start) {
    ++made;
    const bool whole_group = start % 2 == 1;
    SCOPED_TRACE("start " + std::to_string(start) + (whole_group ? ", its group killed" : ", killed alone"));
    // A session and process group of its own (setsid, like taskset, execs the runtime in its own
    // place), so that killing that group reaches nothing of the test's.
    RuntimeProcess program({"-c", core, "/usr/bin/setsid", KOVRA_INSTALLED_RUNTIME}, {}, "/usr/bin/taskset");
    auto init = initialise(program, dir.path() / "data");
    ASSERT_TRUE(init && init->as_object().contains("result")) << program.stderr_text();
    std::this_thread::sleep_for(std::chrono::microseconds(after_answer_us(random)));
    std::vector<pid_t> below;
    add_running_below(program.pid(), below);
    if (!below.empty()) ++cut;
    ::kill(whole_group ? -program.pid() : program.pid(), SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.wait_exit(60s)) << "the runtime outlived its SIGKILL";
    std::vector<pid_t> left = running_below_test();
    while (!left.empty() && std::chrono::steady_clock::now() - killed < kLeft) {
      std::this_thread::sleep_for(5ms);
      left = running_below_test();
    }
    for (const pid_t pid : left) {
      ADD_FAILURE() << "still running 2 s after the kill: " << pid << " " << command_line(pid);
      ::kill(pid, SIGKILL);
    }
    if (!left.empty()) break;
  }
  std::cout << "kills while the runtime had a process of its own running: " << cut << " of " << made << "\n";
}

}  // namespace
}  // namespace sandbox_probe
}  // namespace kovra::e2e
