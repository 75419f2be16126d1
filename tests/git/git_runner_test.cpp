// The runner against a fake `git` placed on the injected PATH: the fixed arguments, the cleared
// environment, the output cap, exit statuses, the time limit and cancellation with the process
// group killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "kovra/base/async/runtime.hpp"
#include "kovra/git/git_runner.hpp"

namespace kovra::git {
namespace {

using namespace std::chrono_literals;

// Records how it was started, in its working folder, then plays the mode named by the caller's
// first argument. The environment is read from /proc because that holds the block handed over at
// exec, before the shell adds variables of its own. `shift 10` drops the five fixed `-c value`
// pairs; a sixth pair in the runner would leave `-c` as `$1` and turn each mode into `ok`. In
// `hold` the background sleep keeps the output pipe open after the script exits, while in `linger`
// it writes to /dev/null, so the pipe closes.
constexpr const char* kFakeGit = R"(#!/bin/sh
printf '%s\n' "$@" > args.txt
tr '\0' '\n' < /proc/$$/environ > env.txt
shift 10
case "$1" in
  print) head -c "$2" /dev/zero | tr '\0' x ;;
  fail) exit 1 ;;
  die) kill -9 $$ ;;
  sleep) sleep 600 & echo $! > grandchild.pid; wait ;;
  hold) sleep 600 & echo $! > grandchild.pid; exit 0 ;;
  linger) sleep 600 > /dev/null 2>&1 & echo $! > grandchild.pid; printf done ;;
  *) printf ok ;;
esac
)";

// A file that cannot be opened reads as empty text, which alive() takes to mean that the process
// is gone.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the process runs (a zombie counts as ended).
bool alive(pid_t pid) {
  const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The command name stands in brackets and may itself contain `)`, so the last bracket is the
  // anchor. In `123 (sleep) S 1` it is at index 10 and the state letter at index 12.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Gives each test the fake git in `bin` and a separate `work` folder where git runs and leaves its
// records. The context is built anew for each run, so a change to env_ counts from the next run
// on.
class GitRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() / ("kovra-runner-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run may have left a folder of this name, with old records that would mislead the
    // checks.
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_ / "bin");
    std::filesystem::create_directories(base_ / "work");
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // that is still open for writing, so this must happen before a test starts the script.
    std::ofstream(base_ / "bin" / "git") << kFakeGit;
    std::filesystem::permissions(base_ / "bin" / "git", std::filesystem::perms::owner_all);
    // The fake git wins because its folder comes first; the system folders stay for the tools the
    // script calls, such as head and tr. GIT_DIR and SECRET_TOKEN are there to be dropped by the
    // runner.
    env_ = {{"PATH", (base_ / "bin").string() + ":/usr/bin:/bin"}, {"HOME", "/home/h"}, {"LANG", "C.UTF-8"},
            {"GIT_DIR", "/elsewhere"}, {"SECRET_TOKEN", "x"}};
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  GitContext context(std::shared_ptr<const async::Clock> clock) {
    GitContext context{std::move(clock), runtime_.blocking_executor()};
    auto env = env_;
    context.environment = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return context;
  }
  Result<std::string> run(std::vector<std::string> args, std::uint64_t max_output = 100,
                          std::optional<HttpAuth> auth = std::nullopt, async::CancellationToken cancel = {}) {
    GitLimits limits{1, 1, std::chrono::seconds(30), std::chrono::seconds(30)};
    return runtime_.block_on(run_git(context(runtime_.clock()), base_ / "work", std::move(args), limits, max_output,
                                     std::move(auth), std::move(cancel)));
  }
  // std::stoi throws on empty text, so the script must have written the pid before this is called.
  pid_t grandchild() { return std::stoi(read_text(base_ / "work" / "grandchild.pid")); }

  async::Runtime runtime_;
  std::filesystem::path base_;
  std::map<std::string, std::string> env_;
};

TEST_F(GitRunner, FixedArgumentsComeFirstAndTheEnvironmentIsClearedToTheAllowList) {
  auto out = run({"status", "--", "https://x/y"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "ok");
  EXPECT_EQ(read_text(base_ / "work" / "args.txt"),
            "-c\ncore.hooksPath=/dev/null\n-c\nprotocol.file.allow=never\n-c\nprotocol.ext.allow=never\n-c\n"
            "http.followRedirects=false\n-c\ncore.sshCommand=ssh -oBatchMode=yes -oStrictHostKeyChecking=yes\n"
            "status\n--\nhttps://x/y\n");
  EXPECT_EQ(read_text(base_ / "work" / "env.txt"), "PATH=" + env_["PATH"] +
                                                       "\nGIT_TERMINAL_PROMPT=0\nGIT_LFS_SKIP_SMUDGE=1\n"
                                                       "HOME=/home/h\nLANG=C.UTF-8\n");

  auto auth = HttpAuth::make("https://host.example/", "Authorization: Basic dG9rZW4=");
  auth->credential_helpers = false;
  ASSERT_TRUE(run({"status"}, 100, *auth));
  const auto env = read_text(base_ / "work" / "env.txt");
  EXPECT_NE(env.find("GIT_CONFIG_COUNT=2\nGIT_CONFIG_KEY_0=http.https://host.example/.extraHeader\n"
                     "GIT_CONFIG_VALUE_0=Authorization: Basic dG9rZW4=\n"
                     "GIT_CONFIG_KEY_1=credential.https://host.example/.helper\nGIT_CONFIG_VALUE_1=\n"),
            std::string::npos)
      << env;
  // Arguments are visible in the process list, so the credential may reach git through the
  // environment alone.
  EXPECT_EQ(read_text(base_ / "work" / "args.txt").find("dG9rZW4"), std::string::npos);
  ASSERT_TRUE(run({"status"}, 100, *HttpAuth::anonymous("https://host.example/")));
  EXPECT_NE(read_text(base_ / "work" / "env.txt").find("GIT_CONFIG_COUNT=0\n"), std::string::npos);

  // Without PATH the one rule still looks in the system's folders: the machine's own git runs.
  env_.erase("PATH");
  auto system_git = run({"--version"});
  ASSERT_TRUE(system_git) << system_git.error().message;
  // The fake git would have printed `ok`, so this text shows that another one ran.
  EXPECT_TRUE(system_git->starts_with("git version")) << *system_git;
}

TEST_F(GitRunner, OutcomesOfTheCommand) {
  // The cap is inclusive: 100 bytes pass under a cap of 100, and 101 are an error instead of being
  // cut short.
  EXPECT_EQ(run({"print", "100"}, 100).value(), std::string(100, 'x'));
  EXPECT_EQ(run({"print", "101"}, 100).error().message, kOutputLimit);
  // More than the 65536 bytes a Linux pipe holds by default, so the output has to be read while
  // git is still writing.
  EXPECT_EQ(run({"print", "70000"}, kUnlimited).value().size(), 70000u);
  EXPECT_EQ(run({"fail"}).error().message, kTransportFailed);
  EXPECT_EQ(run({"die"}).error().message, kTransportFailed);

  async::CancellationToken cancelled;
  cancelled.cancel();
  // Earlier runs in this test left the file behind. With it gone, its absence afterwards shows
  // that git was not started.
  std::filesystem::remove(base_ / "work" / "args.txt");
  EXPECT_EQ(run({"status"}, 100, std::nullopt, cancelled).error().message, kCancelled);
  EXPECT_FALSE(std::filesystem::exists(base_ / "work" / "args.txt"));

  GitLimits limits{1, 1, std::chrono::seconds(30), std::chrono::seconds(30)};
  auto missing = runtime_.block_on(
      run_git(context(runtime_.clock()), base_ / "nowhere", std::vector<std::string>{"status"}, limits, 100,
              std::nullopt, async::CancellationToken()));
  EXPECT_EQ(missing.error().message, kStartFailed);

  // The script exits with 0 and the pipe closes, so the run succeeds and the background process is
  // left alone: a success does not kill the group.
  auto lingering = run({"linger"});
  EXPECT_EQ(lingering.value(), "done");
  const auto left = grandchild();
  EXPECT_TRUE(alive(left));
  ::kill(left, SIGKILL);
}

TEST_F(GitRunner, TimeLimitKillsTheWholeGroup) {
  auto clock = std::make_shared<async::ManualClock>();
  GitLimits limits{1, 1, std::chrono::seconds(60), std::chrono::seconds(60)};
  // In `sleep` git itself still runs; in `hold` it has exited with 0 but its child keeps the
  // output open. The limit has to end both.
  for (const char* mode : {"sleep", "hold"}) {
    auto running = async::spawn(runtime_.executor(),
                                run_git(context(clock), base_ / "work", std::vector<std::string>{mode}, limits, 100,
                                        std::nullopt, async::CancellationToken()));
    // If the clock moved before the runner waits on it, the step could go by unnoticed and the
    // join below would hang.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // The shell creates the file before echo fills it, so existence alone is not enough.
    while (!std::filesystem::exists(base_ / "work" / "grandchild.pid") ||
           read_text(base_ / "work" / "grandchild.pid").empty()) {
      std::this_thread::sleep_for(5ms);
    }
    clock->advance(std::chrono::seconds(60));
    auto joined = running.join_blocking();
    ASSERT_TRUE(joined && joined->ok());
    EXPECT_EQ(joined->value().error().message, kCommandTimeout) << mode;
    EXPECT_TRUE(ends_within(grandchild(), 5s)) << mode;
    // The next mode waits for this file and would otherwise pick up the old pid.
    std::filesystem::remove(base_ / "work" / "grandchild.pid");
  }
}

TEST_F(GitRunner, CancelWhileRunningKillsTheWholeGroup) {
  async::CancellationToken cancel;
  // With limits of 600 s the ending has to come from the token and not from the clock.
  GitLimits limits{1, 1, std::chrono::seconds(600), std::chrono::seconds(600)};
  auto running =
      async::spawn(runtime_.executor(), run_git(context(runtime_.clock()), base_ / "work",
                                                std::vector<std::string>{"sleep"}, limits, 100, std::nullopt, cancel));
  // Cancelling earlier could hit the path where git has not started yet, which
  // OutcomesOfTheCommand covers.
  while (!std::filesystem::exists(base_ / "work" / "grandchild.pid") ||
         read_text(base_ / "work" / "grandchild.pid").empty()) {
    std::this_thread::sleep_for(5ms);
  }
  cancel.cancel();
  auto joined = running.join_blocking();
  ASSERT_TRUE(joined && joined->ok());
  EXPECT_EQ(joined->value().error().message, kCancelled);
  EXPECT_TRUE(ends_within(grandchild(), 5s));
}

}  // namespace
}  // namespace kovra::git
