// The task profile and the system sandbox's command line as data, and the sandbox's refusal of
// anything but the two known profiles.

#include <gtest/gtest.h>

#include "kovra/platform/sandbox.hpp"

namespace kovra::platform {
namespace {

// Pins the sandbox profile text byte for byte and the command line built from it, then checks what
// is refused. Text from task_profile goes through sandbox_command, which yields the argument list
// that Sandbox::launch takes. The launch cases therefore each spoil one part of such a list and
// expect a refusal. The last test covers the short text reports that read_reaper_report parses.
TEST(SandboxProfile, TextsAndCommandLineAreExact) {
  const std::string base = task_profile(false);
  const std::string networked = task_profile(true);
  EXPECT_EQ(base.size(), 1058u);
  EXPECT_EQ(networked.size(), 1452u);
  // The base text already ends in a newline, so the added one makes a blank line before the
  // network rules. The networked text is 1452 - 1058 = 394 bytes longer, that newline included.
  EXPECT_EQ(networked.substr(0, base.size() + 1), base + "\n");
  EXPECT_TRUE(base.starts_with("; A sandboxed command on macOS (Seatbelt, as sandbox-exec applies it).\n"));
  EXPECT_TRUE(base.ends_with("(deny file-read* file-write* (regex #\"/kovra-exec-lease-[^/]*$\"))\n"));
  EXPECT_TRUE(networked.ends_with("  (global-name \"com.apple.trustd.agent\"))\n"));

  // Three different folders make a swapped argument visible in the -D pairs.
  const auto command = sandbox_command(base, "/w", "/t", "/c", {"/bin/zsh", "-f", "-c", "ls"});
  const std::vector<std::string> expected = {"/usr/bin/sandbox-exec", "-p", base, "-D", "WORKSPACE=/w", "-D",
                                             "USER_TEMP=/t", "-D", "USER_CACHE=/c", "/bin/zsh", "-f", "-c", "ls"};
  EXPECT_EQ(command, expected);
}

TEST(SandboxProfile, LaunchAcceptsOnlyTheKnownProfiles) {
  SandboxMounts mounts;
  mounts.workspace_fd = 0;
  mounts.status_fd = 1;
  mounts.task_folder = "/tmp/kovra-sandbox-x";
  mounts.lease_path = "/var/tmp/kovra-exec-lease-x";
  mounts.reaper = "/bin/true";
  const std::vector<std::string> shell = {"/bin/sh", "-c", "true"};
  struct Case {
    std::string name;
    std::vector<std::string> command;
  };
  std::string altered = task_profile(false);
  // 14 is the length of "(deny default)". If the profile lost that rule, find would return npos
  // and replace would throw, so the case cannot quietly run with an unaltered profile.
  altered.replace(altered.find("(deny default)"), 14, "(allow default)");
  std::vector<std::string> wrong_program = sandbox_command(task_profile(false), "/tmp", "/tmp", "/tmp", shell);
  wrong_program[0] = "/usr/bin/env";
  const std::vector<Case> cases = {
      {"altered profile", sandbox_command(altered, "/tmp", "/tmp", "/tmp", shell)},
      {"profile with a trailing line", sandbox_command(task_profile(false) + "\n", "/tmp", "/tmp", "/tmp", shell)},
      {"another program", wrong_program},
      {"relative workspace", sandbox_command(task_profile(false), "tmp", "/tmp", "/tmp", shell)},
      {"no shell", sandbox_command(task_profile(false), "/tmp", "/tmp", "/tmp", {})},
  };
  for (const auto& c : cases) EXPECT_FALSE(Sandbox::launch(c.command, mounts)) << c.name;
}

TEST(SandboxProfile, ReaperReportsReadOnlyTheirTwoForms) {
  EXPECT_EQ(read_reaper_report("E0")->value, 0);
  EXPECT_FALSE(read_reaper_report("E137")->signalled);
  EXPECT_TRUE(read_reaper_report("S9")->signalled);
  // In turn: nothing, no number, an unknown letter, a sign, one above the largest exit status of
  // 255, and trailing text.
  for (const char* bad : {"", "E", "X1", "E-1", "E256", "E1x"}) EXPECT_FALSE(read_reaper_report(bad)) << bad;
}

}  // namespace
}  // namespace kovra::platform
