// Finding and running the machine's sign-in helpers, and what their output gives.

#include <gtest/gtest.h>
#include <unistd.h>

#include "github_world.hpp"
#include "kovra/github/account.hpp"
#include "kovra/github/programs.hpp"

namespace kovra::github::testing {
namespace {

using namespace std::chrono_literals;

// The fallback list is empty by default, so a gh or git installed on the machine does not slip
// into a case.
ProgramSearch search_of(std::string path, std::vector<std::string> fallback = {}) {
  ProgramSearch search;
  search.path = [path] { return std::optional<std::string>(path); };
  search.fallback = std::move(fallback);
  return search;
}

TEST(RunHelper, GivesOutputOnlyForASuccessfulExitWithinTheLimit) {
  async::Runtime runtime;
  Folder folder;
  const auto script = [&](std::string name, std::string body) {
    const auto path = folder.path() / name;
    write_file(path, "#!/bin/sh\n" + body, true);
    return path;
  };
  // A missing `output` means the helper gave no usable answer: `fails` prints text but exits with
  // 3, so the text is thrown away. In the prompts case `${VAR-unset}` prints `unset` when the
  // variable is missing but not when it is empty, so both askpass variables must have been
  // removed.
  struct Case {
    std::string name;
    std::filesystem::path program;
    std::optional<std::string> input;
    std::optional<std::string> output;
  } cases[] = {
      {"prints", script("prints", "printf 'hello\\n'\n"), std::nullopt, "hello\n"},
      {"fails", script("fails", "printf 'secret'\nexit 3\n"), std::nullopt, std::nullopt},
      {"reads its input", script("echo", "cat\n"), "protocol=https\n\n", "protocol=https\n\n"},
      {"input is the null device otherwise", script("stdin", "cat; printf end\n"), std::nullopt, "end"},
      {"prompts are off", script("env", "printf '%s %s %s %s%s' \"$GIT_TERMINAL_PROMPT\" \"$GCM_INTERACTIVE\" "
                                        "\"$GH_PROMPT_DISABLED\" \"${GIT_ASKPASS-unset}\" \"${SSH_ASKPASS-unset}\"\n"),
       std::nullopt, "0 never 1 unsetunset"},
      {"missing program", folder.path() / "absent", std::nullopt, std::nullopt},
  };
  ::setenv("GIT_ASKPASS", "/bin/true", 1);
  ::setenv("SSH_ASKPASS", "/bin/true", 1);
  ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
  // The test's own environment now says the opposite of what the helper must see, so the expected
  // values can only come from run_helper.
  for (const auto& c : cases) {
    auto output = runtime.block_on(account::run_helper(runtime.clock(), c.program, {}, c.input, 10s));
    EXPECT_EQ(output ? std::optional<std::string>(std::string(output->view())) : std::nullopt, c.output) << c.name;
  }
  ::unsetenv("GIT_ASKPASS");
  ::unsetenv("SSH_ASKPASS");
  ::unsetenv("GIT_TERMINAL_PROMPT");

  // A helper that waits for input that never comes is killed at the limit, its group with it.
  const auto pid_file = folder.path() / "pid";
  // `exec` puts sleep in place of the shell under the same pid, so the recorded number is the
  // process that has to die.
  const auto hang = script("hang", "echo $$ > " + quoted(pid_file) + "\nexec sleep 60\n");
  const auto started = std::chrono::steady_clock::now();
  auto output = runtime.block_on(account::run_helper(runtime.clock(), hang, {}, std::nullopt, 500ms));
  EXPECT_FALSE(output);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const int pid = std::atoi(read_file(pid_file).c_str());
  // atoi gives 0 for an empty file, and kill with pid 0 would address the test's own process
  // group.
  ASSERT_GT(pid, 0);
  // Signal 0 just asks whether the process exists. A zombie still does, so the check passes once
  // it has been reaped, with up to 100 x 20 ms = 2 s to get there.
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(pid, 0), 0) << "the helper outlived its limit";
}

// The cases only scripts can play: what gh and git print when they misbehave.
TEST(TokenSources, TakeOnlyAUsableFirstAnswer) {
  async::Runtime runtime;
  kovra::testing::GithubPeer peer;
  ASSERT_TRUE(peer.ready());
  const std::string good = "ghp_" + std::string(36, 'a');
  // An unusable answer from gh, such as 19 characters or bytes that are not UTF-8, falls through
  // to git. Within git's output the first password line is final: `short` followed by a good one
  // gives no token.
  struct Case {
    std::string name;
    std::optional<std::string> gh;   // what gh prints (exit 0), none: no gh
    std::optional<std::string> git;  // what git prints
    std::optional<std::string> token;
    std::optional<std::string> source;
  } cases[] = {
      {"gh with a line feed", good + "\n", std::nullopt, good, "gh"},
      {"gh of 19 characters, then git", std::string(19, 'a') + "\n", "password=" + good + "\n", good, "git"},
      {"gh not UTF-8, then git", "\xff\xfe" + std::string(30, 'a'), "password=" + good + "\n", good, "git"},
      {"git with CR LF", std::nullopt, "username=x\r\npassword=" + good + "\r\n", good, "git"},
      {"git's first password line decides", std::nullopt, "password=short\npassword=" + good + "\n", std::nullopt,
       std::nullopt},
      {"git without a password", std::nullopt, "username=x\n", std::nullopt, std::nullopt},
      {"git not UTF-8", std::nullopt, "password=" + good + "\xff\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh folder per case, so a gh written for one case is not found by the next.
    Folder bin;
    // The bytes go to a file of their own that the script prints with cat, so CR and bytes such as
    // 0xFF need no shell quoting.
    auto printing = [&](const char* name, const std::string& bytes) {
      write_file(bin.path() / (std::string(name) + ".out"), bytes);
      write_file(bin.path() / name, "#!/bin/sh\ncat " + quoted(bin.path() / (std::string(name) + ".out")) + "\n", true);
    };
    if (c.gh) printing("gh", *c.gh);
    if (c.git) printing("git", *c.git);
    auto state = state_for(runtime, peer);
    state->programs = search_of(bin.path().string());
    auto resolved = runtime.block_on(account::resolve_token(state, json::Value(nullptr)));
    EXPECT_EQ(resolved ? std::optional<std::string>(std::string(resolved->token->view())) : std::nullopt, c.token)
        << c.name;
    EXPECT_EQ(resolved ? std::optional<std::string>(std::string(account::name(resolved->source))) : std::nullopt,
              c.source)
        << c.name;
  }
}

}  // namespace
}  // namespace kovra::github::testing
