// Stopping one conversation's reply while another conversation's command starts, against the
// installed runtime and the loopback provider. A stopped run that touched no device holds nothing
// while its devices are cleared, so the other conversation's command runs; one that used a device
// holds the screen while it clears it, and a command that meets that hold waits for its release,
// then runs. A gate of the test build holds the stopped run's clean-up at the moment it knows what
// it holds, so that the other command meets it there on every run, whatever the machine's speed;
// the reproduction's timing is then tried in a loop without the gate.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "e2e/run_session.hpp"
#include "kovra/platform/sandbox.hpp"
#include "support/fake_provider.hpp"
#include "support/sandbox_guard.hpp"

namespace kovra::e2e {
namespace {
namespace stop_holds {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;
using Clock = std::chrono::steady_clock;

// The prompts tell the conversations apart; each ends in " #<try>", which names its calls.
constexpr std::string_view kStory = "Tell me a long story #";
constexpr std::string_view kBrowse = "Open the page, then tell me about it #";
constexpr std::string_view kList = "Run the command #";

// The number after `prompt` in a request's body, when the body holds the prompt.
std::optional<int> try_of(const std::string& body, std::string_view prompt) {
  const auto at = body.find(prompt);
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = at + prompt.size();
  int number = 0;
  bool digits = false;
  while (end < body.size() && body[end] >= '0' && body[end] <= '9') {
    number = number * 10 + (body[end++] - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  return number;
}

// One streamed delta, then the stream stays open until the runtime goes away from it.
FakeReply held_stream(const std::string& response_id) {
  auto frames = answer_frames(response_id, {"Once upon a time"});
  frames.pop_back();  // never completed
  auto reply = FakeReply::events(frames);
  reply.ending = FakeReply::Ending::stall;
  return reply;
}

// The model of every conversation: a title when asked for one; the command's conversation calls
// `exec` once and is done when it read its result; the browsing one takes one browser step first;
// a story, and the browsing one after its step, stream one delta and hold the stream open.
FakeReply model(const RecordedRequest& request) {
  const auto& body = request.body;
  // A title request quotes the conversation's prompt too: it is told apart by its own words.
  if (e2e::has(body, "concise semantic title")) return answer_reply("resp_title", R"({\"title\":\"Holds\"})");
  if (const auto n = try_of(body, kList)) {
    const std::string call = "exec_" + std::to_string(*n);
    if (call_output(body, call)) return answer_reply("resp_done_" + std::to_string(*n), "Done.");
    return FakeReply::events(
        call_frames("resp_exec_" + std::to_string(*n), {{call, "exec", json::Object{{"command", "echo ran"}}}}));
  }
  if (const auto n = try_of(body, kBrowse)) {
    const std::string call = "browse_" + std::to_string(*n);
    if (!call_output(body, call)) {
      json::Value steps = parse(R"({"steps":[{"kind":"navigate","url":"https://example.com/"}]})");
      return FakeReply::events(
          call_frames("resp_browse_" + std::to_string(*n), {{call, "browser_action", std::move(steps)}}));
    }
    return held_stream("resp_browsed_" + std::to_string(*n));
  }
  return held_stream("resp_story_" + std::to_string(try_of(body, kStory).value_or(0)));
}

bool is_event(const json::Value& line, const std::string& run_id, std::string_view kind) {
  const auto* event = line.as_object().if_contains("event");
  return event != nullptr && event->at("run_id") == json::Value(run_id) && event->at("kind") == json::Value(kind);
}

// The test's end of a gate: a FIFO the runtime's work opens when it reaches the gate.
class Gate {
 public:
  explicit Gate(std::filesystem::path path) : path_(std::move(path)) {}
  ~Gate() { open_gate(); }

  // Arms the gate for the next work that reaches it.
  bool arm() { return ::mkfifo(path_.c_str(), 0600) == 0; }
  // Waits until the work is at the gate (the runtime opened the FIFO), at most `patience`; the
  // gate is disarmed for any work after it.
  bool reached(std::chrono::seconds patience = std::chrono::seconds(60)) {
    const auto end = Clock::now() + patience;
    while ((fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (errno != ENXIO || Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::filesystem::remove(path_);
    return true;
  }
  // Lets the work at the gate go on.
  void open_gate() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

class StopHolds : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRA_SKIP_WITHOUT_SANDBOX();
    if (std::string(KOVRA_NODE).empty()) GTEST_SKIP() << "node is not installed";
    folder = std::filesystem::canonical(project.path());
    provider.otherwise(model);
    // The dedicated browser is the tests' worker, answering every request.
    auto program = std::make_unique<RuntimeProcess>(
        std::vector<std::string>{}, std::vector<std::string>{"KOVRA_RUN_TEST_GATES=stop_clearing=" + fifo.string()},
        KOVRA_INSTALLED_RUNTIME);
    json::Object init{{"node", KOVRA_NODE}, {"worker", std::string(KOVRA_TEST_DATA_DIR) + "/stuck_browser_worker.mjs"}};
    session = std::make_unique<RunSession>(std::move(program), data.path(), provider, std::move(init));
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
  }

  // Starts a run; answers its run id, empty when the start was refused.
  std::string start(const json::Object& params) {
    auto started = session->start(params);
    EXPECT_TRUE(started) << session->program().stderr_text();
    return started ? std::string(started->at("run_id").as_string()) : std::string();
  }

  // A run whose model streams one delta and holds its stream open; `browse`: after one browser
  // step. Answers its run id once the delta came.
  std::string streaming(int n, bool browse) {
    auto params =
        RunSession::start_params(std::string(browse ? kBrowse : kStory) + std::to_string(n), numbered_request(2 * n));
    if (browse) {
      params["settings"].as_object()["supports_tools"] = true;
      params["permissions"].as_object()["mode"] = "full_access";
    }
    const std::string run_id = start(params);
    if (run_id.empty()) return run_id;
    const auto delta = session->read_until([&](const json::Value& line) {
      return is_event(line, run_id, "message.delta") || is_event(line, run_id, "run.finished");
    });
    EXPECT_TRUE(delta && is_event(*delta, run_id, "message.delta")) << session->program().stderr_text();
    return run_id;
  }

  // The start of the command's run, in a conversation of its own under the sandboxed shell.
  json::Object command_params(int n) {
    return RunSession::shell_params(std::string(kList) + std::to_string(n), numbered_request(2 * n + 1), "scoped",
                                    folder);
  }
  std::string command(int n) { return start(command_params(n)); }

  bool cancel(const std::string& run_id) {
    return session->program().send(request("stop-" + run_id, "run.cancel", json::Object{{"run_id", run_id}}));
  }

  // The run's first event of `kind`, read already or read now.
  std::optional<json::Value> event(const std::string& run_id, std::string_view kind) {
    return session->seen_or_read_until([&](const json::Value& line) { return is_event(line, run_id, kind); });
  }

  // Whether a line of the run's `kind` was read so far.
  bool seen(const std::string& run_id, std::string_view kind) const {
    for (const auto& line : session->lines_seen()) {
      if (is_event(line, run_id, kind)) return true;
    }
    return false;
  }

  // The command's call ran and the stopped run ended cancelled, with nothing left held.
  void expect_ran_and_stopped(const std::string& listing, const std::string& stopped) {
    const auto finished = event(listing, "tool.finished");
    ASSERT_TRUE(finished) << session->program().stderr_text();
    EXPECT_EQ(finished->at("event").at("data").at("outcome"), json::Value("succeeded")) << json::to_string(*finished);
    const auto listed = event(listing, "run.finished");
    ASSERT_TRUE(listed) << session->program().stderr_text();
    EXPECT_EQ(listed->at("event").at("data").at("status"), json::Value("completed"));
    const auto ended = event(stopped, "run.finished");
    ASSERT_TRUE(ended) << session->program().stderr_text();
    EXPECT_EQ(ended->at("event").at("data").at("status"), json::Value("cancelled"));
    EXPECT_EQ(ended->at("event").at("data").at("cleanup_pending"), json::Value(false));
  }

  FakeProvider provider;
  TempDir data;
  TempDir project;
  TempDir gates;
  const std::filesystem::path fifo = gates.path() / "stop_clearing";
  std::filesystem::path folder;
  std::unique_ptr<RunSession> session;
};

TEST_F(StopHolds, AStoppedRunThatTouchedNothingRefusesNoCommandWhileItsDevicesAreCleared) {
  const std::string story = streaming(1, false);
  ASSERT_FALSE(story.empty());
  Gate gate(fifo);
  ASSERT_TRUE(gate.arm());
  ASSERT_TRUE(cancel(story));
  ASSERT_TRUE(gate.reached()) << session->program().stderr_text();
  // The stopped run's clean-up is held at the gate: the command runs to its end meanwhile.
  const std::string listing = command(1);
  ASSERT_FALSE(listing.empty());
  const auto finished = event(listing, "run.finished");
  ASSERT_TRUE(finished) << session->program().stderr_text();
  EXPECT_FALSE(seen(story, "run.finished"));
  EXPECT_FALSE(seen(listing, "tool.waiting"));
  gate.open_gate();
  expect_ran_and_stopped(listing, story);
}

TEST_F(StopHolds, ACommandThatMeetsAStoppedRunsDeviceHoldWaitsForItsReleaseThenRuns) {
  const std::string browsing = streaming(1, true);
  ASSERT_FALSE(browsing.empty());
  const auto stepped = event(browsing, "tool.finished");
  ASSERT_TRUE(stepped) << session->program().stderr_text();
  Gate gate(fifo);
  ASSERT_TRUE(gate.arm());
  ASSERT_TRUE(cancel(browsing));
  ASSERT_TRUE(gate.reached()) << session->program().stderr_text();
  // The stopped run holds the screen while it clears its devices: the command waits for it.
  const std::string listing = command(1);
  ASSERT_FALSE(listing.empty());
  const auto waiting = event(listing, "tool.waiting");
  ASSERT_TRUE(waiting) << session->program().stderr_text();
  EXPECT_EQ(waiting->at("event").at("data").at("reason"), json::Value("resource_cleanup_pending"));
  EXPECT_FALSE(seen(listing, "tool.started"));
  EXPECT_FALSE(seen(listing, "tool.finished"));
  gate.open_gate();
  expect_ran_and_stopped(listing, browsing);
}

// The reproduction as a person meets it: the command's run starts a few milliseconds before the
// other conversation's reply is stopped. Every command runs.
TEST_F(StopHolds, EveryCommandRunsWhenAnotherConversationsReplyIsStoppedAsItStarts) {
  std::mt19937 pick(117);
  std::uniform_int_distribution<int> lead(5, 25);
  for (int n = 1; n <= 50; ++n) {
    SCOPED_TRACE("try " + std::to_string(n));
    const std::string story = streaming(n, false);
    ASSERT_FALSE(story.empty());
    const std::string id = "list-" + std::to_string(n);
    ASSERT_TRUE(session->program().send(request(id, "run.start", command_params(n))));
    std::this_thread::sleep_for(std::chrono::milliseconds(lead(pick)));
    ASSERT_TRUE(cancel(story));
    const auto started = session->reply_to(id);
    ASSERT_TRUE(started && started->as_object().contains("result")) << session->program().stderr_text();
    const std::string listing(started->at("result").at("run_id").as_string());
    expect_ran_and_stopped(listing, story);
    if (HasFatalFailure()) return;
  }
}

}  // namespace stop_holds
}  // namespace
}  // namespace kovra::e2e
