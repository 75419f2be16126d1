// The launcher with its guard, the real one: to its owner a guarded child is its program (output,
// exit status, signal, a failed start), and when the owner dies the program ends with everything
// it started, in its group or not, while nothing else of the owner's group is touched.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "kovra/base/fd.hpp"
#include "kovra/base/spawn.hpp"
#include "support/process_state.hpp"

namespace kovra::programs {
namespace {

using kovra::testing::running;


Command shell(const std::string& script, int output) {
  Command command;
  command.program = "/bin/sh";
  command.argv = {"sh", "-c", script};
  command.environment = {"PATH=/usr/bin:/bin"};
  command.output = output;
  return command;
}

TEST(LaunchGuard, AGuardedChildIsItsProgramToItsOwner) {
  guard_children_with(KOVRA_SHELL_REAPER);
  struct Case {
    std::string name;
    std::string script;
    std::string output;
    int status;  // as waitpid tells it
  } cases[] = {
      {"its output, to its end, and its exit status", "echo hi; exit 3", "hi\n", W_EXITCODE(3, 0)},
      {"the signal that ended it", "kill -TERM $$", "", W_EXITCODE(0, SIGTERM)},
      // While the owner lives, a process the program left running, with its output elsewhere,
      // is the program's business.
      {"what it left running, left alone", "sleep 30 > /dev/null 2>&1 & echo $!", "", W_EXITCODE(0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);
    auto child = spawn(shell(c.script, write_end.get()));
    ASSERT_TRUE(child) << child.error().message;
    write_end.reset();
    const std::string output = fd::read_up_to(read_end.get(), 4096).value();
    int status = -1;
    ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
    EXPECT_EQ(status, c.status);
    if (c.output.empty() && !output.empty()) {
      const pid_t left = std::stoi(output);
      EXPECT_TRUE(running(left));
      ::kill(left, SIGKILL);
    } else {
      EXPECT_EQ(output, c.output);
    }
  }
  Command missing;
  missing.program = "/nonexistent/program";
  auto refused = spawn(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fd::error_number(refused.error()), ENOENT);
}

// The owner is a child of the test that starts the program and is then killed, as the runtime is.
TEST(LaunchGuard, TheProgramAndAllItStartedEndWithItsOwner) {
  for (const bool own_group : {true, false}) {
    SCOPED_TRACE(own_group ? "in a group of its own" : "in its owner's group");
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
      ::close(pipe_fds[0]);
      guard_children_with(KOVRA_SHELL_REAPER);
      auto command = shell("setsid sleep 30 & echo $!; sleep 31 & echo $!; echo $$; wait", pipe_fds[1]);
      command.own_group = own_group;
      if (!spawn(command)) _exit(1);
      ::close(pipe_fds[1]);
      ::pause();
      _exit(0);
    }
    ::close(pipe_fds[1]);
    Fd read_end(pipe_fds[0]);
    std::vector<pid_t> started;
    std::string words;
    while (started.size() < 3) {
      char byte = 0;
      if (::read(read_end.get(), &byte, 1) != 1) break;
      if (byte != '\n') {
        words.push_back(byte);
        continue;
      }
      started.push_back(std::stoi(words));
      words.clear();
    }
    ASSERT_EQ(started.size(), 3u);
    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
    bool ended = false;
    // Within moments; the bound only has to hold on a machine whose cores are shared many times.
    for (int i = 0; i < 1000 && !ended; ++i) {
      ended = std::none_of(started.begin(), started.end(), running);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "a process of the program outlived its owner";
    for (pid_t pid : started) ::kill(pid, SIGKILL);
  }
}

// A runtime killed in the middle of a start is gone before it reads its guard's start report. The
// guard must not die of that report's failed write, taking its program with it and leaving to no
// one whatever the program started meanwhile: the program runs, and ends with all it started once
// the guard finds its owner gone. The guard is started by hand here, with the report's reading end
// already closed.
TEST(LaunchGuard, AnOwnerGoneBeforeTheStartReportStillEndsTheProgramWithItsOwner) {
  int owner_fds[2];
  int start_fds[2];
  int output_fds[2];
  ASSERT_EQ(::pipe2(owner_fds, O_CLOEXEC), 0);
  Fd owner_read(owner_fds[0]);
  Fd owner_write(owner_fds[1]);
  ASSERT_EQ(::pipe2(start_fds, O_CLOEXEC), 0);
  Fd start_write(start_fds[1]);
  ::close(start_fds[0]);
  ASSERT_EQ(::pipe2(output_fds, O_CLOEXEC), 0);
  Fd output_read(output_fds[0]);
  Fd output_write(output_fds[1]);
  Command guard = shell("sleep 30 & echo $!; wait", output_write.get());
  guard.argv.insert(guard.argv.begin(), {KOVRA_SHELL_REAPER, "--guard", "3", "4", "/bin/sh"});
  guard.program = KOVRA_SHELL_REAPER;
  guard.placed = {{owner_read.get(), 3}, {start_write.get(), 4}};
  guard.guarded = false;
  auto child = spawn(guard);
  ASSERT_TRUE(child) << child.error().message;
  owner_read.reset();
  start_write.reset();
  output_write.reset();
  std::string line;
  for (char byte = 0; ::read(output_read.get(), &byte, 1) == 1 && byte != '\n';) line.push_back(byte);
  ASSERT_FALSE(line.empty()) << "the program did not run";
  const pid_t left = std::stoi(line);
  owner_write.reset();
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = !running(left);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << "a process of the program outlived its owner";
  ::kill(left, SIGKILL);
  ::kill(child->pid, SIGKILL);
  ASSERT_EQ(::waitpid(child->pid, nullptr, 0), child->pid);
}

}  // namespace
}  // namespace kovra::programs
