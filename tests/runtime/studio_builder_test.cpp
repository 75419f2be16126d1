// The Studio builder's answers from fake builder scripts (run by /bin/sh in place of the script
// host): the answer's shape, the output cap, the time limit, the exit-status texts, and no
// process left behind; and the test builder on the starter's core, checked by the worker.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite_test_support.hpp"
#include "kovra/base/async/owned_child.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/drafts/draft_template.hpp"
#include "kovra/runtime/drafts/studio_builder.hpp"
#include "kovra/studio_package/package_errors.hpp"

namespace kovra::runtime::drafts {
namespace {

using kovra::testing::read_file;
using kovra::testing::TempDir;
using kovra::testing::write_file;
using namespace std::chrono_literals;

// A process that is gone or a zombie no longer runs.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No stat file to read means the process is gone.
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the last one is searched for. The state letter is two places after it: in "12 (a) b) S 1"
  // that gives S.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits a little for a killed process to be gone: the kernel ends it shortly after the signal.
bool ended_soon(pid_t pid) {
  // At most 100 waits of 20 ms, about 2 seconds; the state is then read once more for the answer.
  for (int i = 0; i < 100 && running(pid); ++i) std::this_thread::sleep_for(20ms);
  return !running(pid);
}

struct StudioBuilderRun : ::testing::Test {
  // Runs before the members are destroyed, so the runtime has stopped before the temporary folder
  // goes away.
  ~StudioBuilderRun() override { runtime.stop(); }

  // "answer <compact json>" or "error <message>".
  std::string build(const std::string& script, std::chrono::milliseconds time = 10s,
                    std::string node = "/bin/sh") {
    // The script lies beside the Studio folder, not in it, and gets that folder as its first
    // argument.
    const auto path = dir / "build.sh";
    write_file(path, script);
    BuildLimits limits;
    limits.time = time;
    auto built = runtime.block_on(run_builder(async::steady_clock(runtime.executor()),
                                              {std::move(node), path.string()}, folder(), limits));
    if (!built) {
      // Set on failure only; a successful build leaves the text of an earlier failure in place.
      last_cause = studio_package::cause_text(built.error());
      return "error " + built.error().message;
    }
    return "answer " + json::to_string(json::Value(built->value));
  }

  std::filesystem::path folder() const { return dir / "studio"; }

  // The process the script left behind, by the id it wrote into the folder.
  std::optional<pid_t> grandchild() const {
    const std::string text = read_file(folder() / "grandchild");
    // Empty text means that no id has been written, which lets a caller poll until there is one.
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }

  TempDir dir;
  std::string last_cause;
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};

 protected:
  // The folder has to exist before a build, because some scripts write the grandchild file into
  // it.
  void SetUp() override { std::filesystem::create_directories(folder()); }
};

TEST_F(StudioBuilderRun, Answers) {
  const std::string good = R"({"ok":true,"errors":[]})";
  // Fills the output to exactly 1048576 bytes: the answer takes 23, so 1048553 spaces follow. The
  // case that prints one more space after the answer goes over the cap, which shows that white
  // space counts although it is ignored when the answer is read.
  const std::string padding = "head -c " + std::to_string(1048576 - good.size()) + " /dev/zero | tr '\\0' ' '\n";
  struct Case {
    std::string name;
    std::string script;
    std::string expected;
  };
  // Output that is not exactly one JSON document fails with the exit status in the message; a
  // document of the wrong shape, or output over the cap, fails without it. The right shape is an
  // object with a boolean ok and an errors list, and further members such as took are kept. A good
  // answer counts even when the script exits with 1.
  const std::vector<Case> cases = {
      {"a log line before the answer", "echo building\necho '" + good + "'\n",
       "error studio_builder_failed (exit exit status: 0)"},
      {"the same line on standard error", "echo building >&2\necho '" + good + "'\n", "answer " + good},
      {"white space around the answer", "printf '\\n  %s \\n\\n' '" + good + "'\n", "answer " + good},
      {"a good answer and exit status 1",
       R"(echo '{"ok":false,"errors":[{"file":"core/index.ts","line":3,"column":7,"message":"x"}],"took":5}')"
       "\nexit 1\n",
       R"(answer {"ok":false,"errors":[{"file":"core/index.ts","line":3,"column":7,"message":"x"}],"took":5})"},
      {"nothing printed", "exit 0\n", "error studio_builder_failed (exit exit status: 0)"},
      {"nothing printed, status 3", "exit 3\n", "error studio_builder_failed (exit exit status: 3)"},
      {"killed by a signal", "kill -9 $$\n", "error studio_builder_failed (exit signal: 9 (SIGKILL))"},
      {"two documents", "echo '" + good + good + "'\n", "error studio_builder_failed (exit exit status: 0)"},
      {"ok as text", R"(echo '{"ok":"true","errors":[]}')", "error studio_builder_failed"},
      {"no errors", R"(echo '{"ok":true}')", "error studio_builder_failed"},
      {"no ok", R"(echo '{"errors":[]}')", "error studio_builder_failed"},
      {"an array", "echo '[]'\n", "error studio_builder_failed"},
      {"a bare boolean", "echo true\n", "error studio_builder_failed"},
      {"exactly 1 MiB", "printf '%s' '" + good + "'\n" + padding, "answer " + good},
      {"one byte more", "printf '%s ' '" + good + "'\n" + padding, "error studio_builder_failed"},
      {"the arguments, the environment and the streams",
       R"(printf '{"ok":true,"errors":[],"folder":"%s","electron":"%s","path":"%s","cwd":"%s","stdin":"%s"}' )"
       R"sh("$1" "$ELECTRON_RUN_AS_NODE" "$PATH" "$(pwd)" "$(cat)")sh",
       R"(answer {"ok":true,"errors":[],"folder":")" + folder().string() + R"(","electron":"1","path":")" +
           std::string(std::getenv("PATH") ? std::getenv("PATH") : "") + R"(","cwd":")" +
           std::filesystem::current_path().string() + R"(","stdin":""})"},
  };
  // The last case prints what the script was given: the folder as $1, ELECTRON_RUN_AS_NODE set to
  // 1, the PATH and working directory of this process, and an empty standard input, without which
  // cat would wait for the time limit.
  for (const auto& c : cases) EXPECT_EQ(build(c.script), c.expected) << c.name;

  // A program that cannot be started has its own error, apart from a builder that ran and failed.
  // This failure overwrites last_cause, so the text checked next belongs to it.
  EXPECT_EQ(build("echo '" + good + "'\n", 10s, (dir / "missing-node").string()), "error studio_builder_unavailable");
  EXPECT_NE(last_cause, "");
}

TEST_F(StudioBuilderRun, LeavesNoProcessBehind) {
  struct Case {
    std::string name;
    std::string script;
    std::string expected;
  };
  // The exec cases replace the shell, so the builder's direct child is what runs on, and no id is
  // written. In the last case the background process has its output redirected, so the answer
  // arrives in time, yet that process must still be ended.
  const std::vector<Case> cases = {
      {"writing without end", "exec yes\n", "error studio_build_timeout"},
      {"running without end", "exec sleep 300 >/dev/null\n", "error studio_build_timeout"},
      // The script is gone, but what it started still holds the output open.
      {"a grandchild holding the output", "sleep 300 &\necho $! > \"$1/grandchild\"\nexit 0\n",
       "error studio_build_timeout"},
      {"a grandchild left sleeping after the answer",
       "sleep 300 >/dev/null &\necho $! > \"$1/grandchild\"\necho '{\"ok\":true,\"errors\":[]}'\n",
       R"(answer {"ok":true,"errors":[]})"},
  };
  for (const auto& c : cases) {
    // Otherwise a case that writes no id would check the process of the case before it.
    std::filesystem::remove(folder() / "grandchild");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(build(c.script, 1s), c.expected) << c.name;
    // Far below the 300 seconds of the sleeps, so a build that waited for them would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << c.name;
    if (auto left = grandchild()) {
      EXPECT_TRUE(ended_soon(*left)) << c.name;
    }
  }
}

TEST_F(StudioBuilderRun, CancellingKillsTheGroup) {
  const auto path = dir / "build.sh";
  // The shell is not interactive, so the background sleep stays in its process group, and a signal
  // to the group reaches both sleeps.
  write_file(path, "sleep 300 &\necho $! > \"$1/grandchild\"\nexec sleep 300\n");
  async::CancellationToken cancel;
  // Spawned rather than blocked on, so that this thread can watch for the id and cancel in the
  // middle of the build.
  auto building = async::spawn(runtime.executor(),
                               run_builder(async::steady_clock(runtime.executor()), {"/bin/sh", path.string()},
                                           folder(), BuildLimits{}, cancel));
  // Waits up to 5 seconds for the id; cancelling before the grandchild exists would prove nothing
  // about it.
  for (int i = 0; i < 250 && !grandchild(); ++i) std::this_thread::sleep_for(20ms);
  const auto left = grandchild();
  ASSERT_TRUE(left);
  cancel.cancel();
  auto joined = building.join_blocking();
  // Two layers are checked here, the join and the task's own outcome; the build's result lies
  // inside and is expected to be an error.
  ASSERT_TRUE(joined && joined->ok());
  auto built = std::move(*joined).value();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, kBuildCancelled);
  EXPECT_TRUE(ended_soon(*left));
}


bool test_builder_present() {
  return !std::string(KOVRA_NODE).empty() &&
         std::filesystem::exists("/var/cache/kovra/studio-builder/node_modules/typescript") &&
         std::filesystem::exists("/var/cache/kovra/studio-builder/node_modules/esbuild");
}

TEST_F(StudioBuilderRun, TheTestBuilderBuildsACoreTheWorkerLoads) {
  if (!test_builder_present()) GTEST_SKIP() << "no test builder (scripts/setup installs it)";
  ASSERT_TRUE(write_template(folder(), "local.studio-3f2a9c1e7b4d", "Sổ", "vi"));
  const std::string starter = read_file(folder() / "core/index.ts");
  std::string broken = starter;
  const auto at = broken.find("[input.title]");
  ASSERT_NE(at, std::string::npos);
  // The misspelling has the same 13 characters, so offsets found in the text before the change
  // still hold.
  broken.replace(at, 13, "[input.titel]");
  write_file(folder() / "core/index.ts", broken);
  // Where the misspelt member stands, counted from 1.
  const auto line_start = broken.rfind('\n', at) + 1;
  // Lines are the newlines before the match plus one. The column points at the member and not at
  // the bracket: with a line starting at offset 100 and the match at 110, it is 110 + 7 - 100 + 1
  // = 18.
  const auto line = std::count(broken.begin(), broken.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
  const auto column = at + std::string_view("[input.").size() - line_start + 1;
  const studios::BuilderSetting setting{KOVRA_NODE, KOVRA_STUDIO_BUILDER_SCRIPT};
  auto clock = async::steady_clock(runtime.executor());

  auto failed = runtime.block_on(run_builder(clock, setting, folder()));
  // The run itself succeeds, because the builder gave a proper answer; the answer's own ok is
  // false and carries the compile error.
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_FALSE(failed->ok());
  ASSERT_EQ(failed->errors().size(), 1u) << json::to_string(json::Value(failed->value));
  const auto& problem = failed->errors()[0].as_object();
  EXPECT_EQ(problem.at("file"), "core/index.ts");
  EXPECT_EQ(problem.at("line"), line);
  EXPECT_EQ(problem.at("column"), static_cast<std::int64_t>(column));
  EXPECT_NE(std::string(problem.at("message").as_string()).find("titel"), std::string::npos);
  // Checked before the good build in the same folder, which writes this file.
  EXPECT_FALSE(std::filesystem::exists(folder() / "core/core.js"));

  write_file(folder() / "core/index.ts", starter);
  auto built = runtime.block_on(run_builder(clock, setting, folder()));
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(json::to_string(json::Value(built->value)), R"({"ok":true,"errors":[]})");

  async::ChildCommand check;
  check.program = KOVRA_STUDIO_WORKER_PROGRAM;
  check.name = "kovra-studio-worker";
  // The worker is asked to check the built core, and its verdict on standard output lists the
  // tools it found.
  check.arguments = {"--check", (folder() / "core/core.js").string()};
  check.max_output = 1 << 20;
  // The deadline is a point in time, 20 seconds from now on the same clock that the run uses.
  auto checked = runtime.block_on(async::run_owned_child(clock, std::move(check), async::after(clock->now(), 20s)));
  ASSERT_TRUE(async::succeeded(checked)) << checked.output;
  auto verdict = json::parse(unicode::trim(checked.output));
  ASSERT_TRUE(verdict) << checked.output;
  EXPECT_EQ(verdict->at("ok"), true) << checked.output;
  std::vector<std::string> names;
  for (const auto& tool : verdict->at("tools").as_array()) names.emplace_back(tool.at("name").as_string());
  // Compared as a list, so the starter's two tools must appear in this order and with no others.
  EXPECT_EQ(names, (std::vector<std::string>{"items.list", "items.add"}));
}

}  // namespace
}  // namespace kovra::runtime::drafts
