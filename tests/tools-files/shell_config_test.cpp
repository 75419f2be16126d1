// The shell worker configuration: the working folder as it is held open, the owner process's
// identity and the desktop variables.

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "fixture.hpp"
#include "kovra/tools_files/shell_config.hpp"

namespace kovra::tools_files::testing {
namespace {

using ShellConfig = Scratch;

TEST_F(ShellConfig, NamesTheHeldWorkingFolderAndTheRuntime) {
  // The byte 0xff makes the folder name invalid UTF-8, which a Linux file name may be but JSON
  // text may not.
  const std::string bad = "bad\xff";
  fs::create_directories(root_ / bad);
  auto ws = Workspace::open_with_directory(root_.string(), false, (root_ / bad).string());
  ASSERT_TRUE(ws) << ws.error().message;
  // Renaming the folder after opening does not change which folder the worker gets.
  fs::rename(root_ / bad, root_ / "moved");
  ::setenv("DISPLAY", ":7", 1);
  auto config = ws->shell_config("ls -la", false, true);
  ASSERT_TRUE(config) << config.error().message;
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "moved").c_str(), &st), 0);
  // The path keeps the name from the time of opening, with U+FFFD in place of the bad byte, so it
  // no longer leads to the folder. Device and inode are what identify it after the rename.
  EXPECT_EQ(config->root, (root_ / "bad\xef\xbf\xbd").string());
  EXPECT_EQ(config->device, st.st_dev);
  EXPECT_EQ(config->inode, st.st_ino);
  EXPECT_EQ(config->command, "ls -la");
  EXPECT_FALSE(config->sandbox);
  EXPECT_TRUE(config->network);
  EXPECT_EQ(config->owner_pid, static_cast<std::uint32_t>(::getpid()));
  const auto now_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The start time is in microseconds since the epoch, so it can be compared with the clock,
  // allowing one second for rounding.
  EXPECT_GT(config->owner_start, 0u);
  EXPECT_LE(config->owner_start, now_us + 1'000'000);  // btime has whole seconds
  EXPECT_EQ(config->desktop_environment.at("DISPLAY"), ":7");
  EXPECT_TRUE(config->lease_path.empty());
  EXPECT_TRUE(config->skill_resources.empty());
  EXPECT_FALSE(config->windows_directory);

  auto sandboxed = ws->shell_config("ls", true, false);
  ASSERT_TRUE(sandboxed);
  // DISPLAY is still set in this process, but a sandboxed configuration carries no desktop
  // variables.
  EXPECT_TRUE(sandboxed->desktop_environment.empty());
  EXPECT_EQ(sandboxed->owner_start, config->owner_start);
}

TEST_F(ShellConfig, OwnerIdentityFailures) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the test program's exit handlers a second time.
  if (child == 0) ::_exit(0);
  // Not reaped: the child stays a zombie until waited for.
  for (int i = 0; i < 200; ++i) {
    auto start = process_start_us(child);
    if (!start && start.error().message == text::kProcessExited) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  struct Case {
    std::int64_t pid;
    std::string_view message;
  };
  // The value 1 << 40 is positive but does not fit a 32-bit process id. Cut to 32 bits it would be
  // 0 and give the invalid-id message instead.
  const Case cases[] = {
      {0, text::kInvalidProcessId},
      {-4, text::kInvalidProcessId},
      {std::int64_t{1} << 40, text::kProcessIdentityUnavailable},
      {child, text::kProcessExited},
  };
  for (const auto& c : cases) {
    auto start = process_start_us(c.pid);
    ASSERT_FALSE(start) << c.pid;
    EXPECT_EQ(start.error().message, c.message) << c.pid;
  }
  // Reaping comes last because the child's entry must exist while the cases run, and until then
  // its id cannot be given to another process.
  int ignored = 0;
  ::waitpid(child, &ignored, 0);
}

}  // namespace
}  // namespace kovra::tools_files::testing
