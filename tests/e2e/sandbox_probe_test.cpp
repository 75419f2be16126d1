// A sandbox check that never ends: the runtime runs in a mount namespace of its own in which
// /usr/bin/bwrap is a script that only sleeps. Its first `bootstrap` is answered once the check's
// 5 s limit has passed, with no shell mode available, and nothing of the check is left running;
// and an end of input while the check still runs ends the runtime and the check with it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
    const fs::path launcher = dir.path() / "start-runtime";
    place_program(launcher, "#!/bin/sh\nexec /usr/bin/unshare --mount --propagation private /bin/sh -c 'mount --bind " +
                                fake.string() + " /usr/bin/bwrap && exec \"$0\"' " KOVRA_INSTALLED_RUNTIME "\n");
    RuntimeProcess program({}, {}, launcher.string());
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
    }
  }
}

}  // namespace
}  // namespace sandbox_probe
}  // namespace kovra::e2e
