// A runtime killed while its run looks at the shared screen: the next start, whose person shares
// the screen again, tells the model continuing that conversation that the look failed as a read,
// and lets the next run's model look at it. The kill lands while the observation is
// at the real capture helper: the helper is stopped as the model's call is answered, and the
// runtime is killed once the observation's request waits in the helper's input, which the runtime
// writes only after it claimed the screen for the call.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "desktop/installed_runtime.hpp"
#include "desktop_session.hpp"
#include "e2e/run_session.hpp"
#include "kovra/base/fd.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {
namespace desktop_restart {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

// The capture helper the runtime `parent` started: a child of one of its threads, or of the launch
// guard the runtime starts it under.
std::optional<pid_t> helper_of(pid_t parent, int depth = 0) {
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tasks.c_str()), &::closedir);
  if (!dir) return std::nullopt;
  while (const dirent* task = ::readdir(dir.get())) {
    if (task->d_name[0] == '.') continue;
    std::ifstream children(tasks + "/" + task->d_name + "/children");
    pid_t child = 0;
    while (children >> child) {
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
      if (ec) continue;
      if (exe.filename() == "kovra-macos-computer") return child;
      if (depth == 0 && exe.filename() == "kovra-shell-reaper") {
        if (const auto below = helper_of(child, depth + 1)) return below;
      }
    }
  }
  return std::nullopt;
}

// How many bytes wait unread in the standard input of `pid` (a pipe).
std::optional<int> unread_input(pid_t pid) {
  Fd input(::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!input.valid()) return std::nullopt;
  int bytes = 0;
  if (::ioctl(input.get(), FIONREAD, &bytes) != 0) return std::nullopt;
  return bytes;
}

// Whether the process `pid` has ended (a zombie has).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

class DesktopRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_x_session()) GTEST_SKIP() << "needs the X session of scripts/x11-session";
    fixture = std::make_unique<desktop_testing::Child>(std::vector<std::string>{KOVRA_FIXTURE_PROGRAM});
    ASSERT_TRUE(desktop_testing::wait_for_window("Kovra fixture"));
    // A title when asked for one, a look at the screen, and "Done." once its result is back. The
    // helper named in `stopping` is stopped as the look is answered: whatever the run asked of the
    // helper before is answered by then, and the look cannot be.
    for (int i = 0; i < 100; ++i) {
      provider.push([stopping = stopping](const kovra::testing::RecordedRequest& request) {
        if (request.body.find("concise semantic title") != std::string::npos) {
          return FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Look\"})"}));
        }
        if (call_output(request.body, "call_o")) return FakeReply::events(answer_frames("resp_d", {"Done."}));
        if (const pid_t helper = stopping->exchange(0); helper > 0) ::kill(helper, SIGSTOP);
        return FakeReply::events(call_frames("resp_o", {{"call_o", "desktop_observe", json::Object{}}}));
      });
    }
  }

  // A start of the installed runtime on the one data folder, with the screen shared.
  std::unique_ptr<RunSession> start_sharing() {
    auto session = std::make_unique<RunSession>(
        std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                         installed.program().string()),
        installed.data_dir(), provider);
    EXPECT_TRUE(session->ready()) << session->program().stderr_text();
    if (!session->ready()) return nullptr;
    session->program().send(request("c", "native.connect"));
    EXPECT_TRUE(desktop_testing::press_accessible_button("kovra-consent-dialog", "Share"));
    auto connected = session->reply_to("c");
    EXPECT_TRUE(connected && connected->as_object().contains("result"))
        << (connected ? json::to_string(*connected) : "");
    if (!connected || !connected->as_object().contains("result")) return nullptr;
    return session;
  }

  // A full-access run whose model looks at the screen; its run id, and its conversation's id in
  // `conversation`.
  std::string observe(RunSession& session, int n, std::string* conversation = nullptr) {
    auto params = RunSession::start_params("Look at the screen", numbered_request(n));
    params["settings"].as_object()["supports_tools"] = true;
    params["permissions"].as_object()["desktop"] = true;
    params["permissions"].as_object()["mode"] = "full_access";
    auto started = session.start(params);
    EXPECT_TRUE(started) << session.program().stderr_text();
    if (started && conversation != nullptr) *conversation = std::string(started->at("conversation_id").as_string());
    return started ? std::string(started->at("run_id").as_string()) : std::string();
  }

  // Continues `conversation`, whose look was cut by a kill: the model is told the look failed as a
  // read that moved nothing, to be made again, not that it may have acted.
  void follow_up(RunSession& session, int n, const std::string& conversation) {
    const std::string prompt = "What did you see in round " + std::to_string(n) + "?";
    auto params = RunSession::start_params(prompt, numbered_request(100 + n));
    params["conversation_id"] = conversation;
    params["settings"].as_object()["supports_tools"] = true;
    auto started = session.start(params);
    ASSERT_TRUE(started) << session.program().stderr_text();
    ASSERT_TRUE(session.event_of(std::string(started->at("run_id").as_string()), "run.finished"))
        << session.program().stderr_text();
    std::optional<json::Value> told;
    for (const auto& r : provider.requests()) {
      if (r.body.find(prompt) != std::string::npos) told = call_output(r.body, "call_o");
    }
    ASSERT_TRUE(told) << "the follow-up's request holds no result of the cut look";
    const auto& result = told->at("data");
    EXPECT_EQ(result.at("outcome"), json::Value("failed")) << json::to_string(*told);
    EXPECT_EQ(result.at("status"), json::Value("failed")) << json::to_string(*told);
    EXPECT_EQ(result.at("reason"), json::Value("Read interrupted; obtain a fresh result.")) << json::to_string(*told);
  }

  std::unique_ptr<desktop_testing::Child> fixture;
  InstalledRuntime installed;
  FakeProvider provider;
  std::shared_ptr<std::atomic<pid_t>> stopping = std::make_shared<std::atomic<pid_t>>(0);
};

TEST_F(DesktopRestart, AKillDuringAnObservationLeavesTheScreenToTheNextStart) {
  constexpr int kKills = 2;
  std::string cut;  // the conversation whose look the last kill cut
  for (int round = 0; round <= kKills; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    auto session = start_sharing();
    ASSERT_TRUE(session);
    if (!cut.empty()) follow_up(*session, round, cut);
    if (round == kKills) {
      const std::string run_id = observe(*session, round);
      ASSERT_FALSE(run_id.empty());
      ASSERT_TRUE(session->event_of(run_id, "run.finished")) << session->program().stderr_text();
      std::optional<json::Value> output;
      for (const auto& r : provider.requests()) {
        if (auto seen = call_output(r.body, "call_o")) output = seen;
      }
      ASSERT_TRUE(output);
      EXPECT_EQ(output->at("outcome"), json::Value("succeeded")) << json::to_string(*output);
      EXPECT_NE(json::to_string(*output).find("Press me"), std::string::npos) << json::to_string(*output);
      break;
    }
    std::optional<pid_t> helper;
    ASSERT_TRUE(
        desktop_testing::eventually([&] { return (helper = helper_of(session->program().pid())).has_value(); }));
    stopping->store(*helper);
    const std::string run_id = observe(*session, round, &cut);
    ASSERT_FALSE(run_id.empty());
    ASSERT_TRUE(session->event_of(run_id, "tool.started")) << session->program().stderr_text();
    const bool asked = desktop_testing::eventually([&] { return unread_input(*helper).value_or(0) > 0; },
                                                   std::chrono::seconds(30), std::chrono::milliseconds(5));
    session->program().kill();
    ::kill(*helper, SIGCONT);
    ASSERT_TRUE(asked) << "the observation never reached the helper";
    // Nothing of the killed runtime is left when the next one starts.
    EXPECT_TRUE(desktop_testing::eventually([&] { return ended(*helper); }));
  }
}

}  // namespace desktop_restart
}  // namespace
}  // namespace kovra::e2e
