// A parent whose reporting child conversation was streaming when the runtime was killed: the next
// start reads the child's interruption report in a run of the parent's conversation, which may
// come before the app has signed in to the managed model service. That run waits for the session
// in the run registry, where a stop reaches it, and is settled when no session came in time; it is
// never left `running`. (A helper is resumed instead, and its interruption never reported.)

#include <gtest/gtest.h>

#include <thread>

#include "e2e/run_session.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

constexpr std::string_view kParentPrompt = "Delegate the counting to a helper";
constexpr std::string_view kReportsPrompt = "Reports from agents";

// One model for every request: the parent spawns a child that reports and waits, the child's
// answer stalls after its first piece, and the run that reads the child's report answers at once.
FakeReply scripted(const RecordedRequest& request) {
  const std::string& body = request.body;
  if (body.find(kReportsPrompt) != std::string::npos) {
    return FakeReply::events(answer_frames("resp_read", {"Noted the scout's report."}));
  }
  if (body.find(kParentPrompt) == std::string::npos) {
    const auto frames = answer_frames("resp_child", {"One "});
    auto reply = FakeReply::events({frames[0], frames[1]});
    reply.ending = FakeReply::Ending::stall;
    return reply;
  }
  if (!call_output(body, "call_s")) {
    const json::Value spawn =
        json::Object{{"name", "scout"}, {"task", "Count to three."}, {"kind", "conversation"}, {"report", true}};
    return FakeReply::events(call_frames("resp_spawn", {{"call_s", "agent_spawn", spawn}}));
  }
  return FakeReply::events(answer_frames("resp_wait", {"Waiting for the scout."}));
}

bool is_event(const json::Value& line, std::string_view kind) {
  const auto* event = line.is_object() ? line.as_object().if_contains("event") : nullptr;
  return event != nullptr && event->at("kind") == json::Value(kind);
}

// Runs the parent until its child streams, then kills the runtime; answers the parent's
// conversation id.
std::optional<std::string> kill_while_child_streams(const std::filesystem::path& data, FakeProvider& provider) {
  for (int i = 0; i < 12; ++i) provider.push(scripted);
  RunSession first(data, provider);
  if (!first.ready()) return std::nullopt;
  auto params = RunSession::start_params(std::string(kParentPrompt), std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  auto started = first.start_until_child_streams(params);
  if (!started) return std::nullopt;
  first.program().kill();
  return std::string(started->at("conversation_id").as_string());
}

std::size_t requests_for_reports(const FakeProvider& provider) {
  std::size_t count = 0;
  for (const auto& sent : provider.requests()) count += sent.body.find(kReportsPrompt) != std::string::npos;
  return count;
}

// `run.cancel` of the run. The run's start goes out as the run's rows are committed, a moment
// before the run enters the registry, so a stop sent at once may still find it inactive; the run
// waits a full minute for the session, so it is cancellable well within the five seconds tried.
std::optional<json::Value> cancel_once_registered(RunSession& session, const std::string& run_id) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int attempt = 0;; ++attempt) {
    const std::string id = "stop-" + std::to_string(attempt);
    if (!session.program().send(request(id, "run.cancel", json::Object{{"run_id", run_id}}))) return std::nullopt;
    auto reply = session.reply_to(id);
    if (!reply || !reply->as_object().contains("error") || std::chrono::steady_clock::now() > until) return reply;
    if (reply->at("error").at("code") != json::Value("run_inactive")) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

enum class Then { sign_in_after_2s, cancel_while_waiting, never_sign_in, input_ends_while_waiting };

struct RecoveryCase {
  const char* name;
  Then then;
  std::string status;
  std::string reason;
  bool asks_model;
  // Whether the child's report still waits for the parent's next run once this one is over.
  bool report_waits;
};

TEST(HelperReportRecovery, TheReportRunWaitsForTheSessionAndIsAlwaysSettled) {
  const std::vector<RecoveryCase> cases = {
      {"signed in after 2 s", Then::sign_in_after_2s, "completed", "model_end", true, false},
      {"stopped while waiting", Then::cancel_while_waiting, "cancelled", "user_stop", false, true},
      {"no session within the wait", Then::never_sign_in, "failed", "kovra_credit_required", false, true},
      // The service's end stops the wait; the program ends well before the wait would have.
      {"input ends while waiting", Then::input_ends_while_waiting, "interrupted", "runtime_interrupted", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider provider;
    TempDir data;
    const auto parent = kill_while_child_streams(data.path(), provider);
    ASSERT_TRUE(parent);

    // The wait is shortened only where the test waits for it to run out; elsewhere it is the
    // full minute, which the test never reaches.
    std::vector<std::string> env;
    if (c.then == Then::never_sign_in) env.emplace_back("KOVRA_RUN_TEST_LIMITS=session_wait_ms=1500");
    RunSession second(std::make_unique<RuntimeProcess>(std::vector<std::string>{}, env), data.path(), provider, {},
                      SignIn::later);
    ASSERT_TRUE(second.ready()) << second.program().stderr_text();
    auto started = second.read_until([&](const json::Value& line) {
      return is_event(line, "run.started") && line.at("event").at("conversation_id") == json::Value(*parent);
    });
    ASSERT_TRUE(started) << second.program().stderr_text();
    const std::string run_id(started->at("event").at("run_id").as_string());

    if (c.then == Then::sign_in_after_2s) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_EQ(requests_for_reports(provider), 0u) << "the run asked the model before the app signed in";
      ASSERT_TRUE(second.sign_in(provider)) << second.program().stderr_text();
    }
    if (c.then == Then::cancel_while_waiting) {
      auto stopped = cancel_once_registered(second, run_id);
      ASSERT_TRUE(stopped && stopped->as_object().contains("result"))
          << (stopped ? json::to_string(*stopped) : second.program().stderr_text());
      EXPECT_EQ(stopped->at("result"), json::Value(json::Object{{"cancelling", true}})) << json::to_string(*stopped);
    }
    if (c.then == Then::input_ends_while_waiting) second.program().close_input();
    auto finished = second.event_of(run_id, "run.finished");
    ASSERT_TRUE(finished) << second.program().stderr_text();
    EXPECT_EQ(finished->at("event").at("data").at("status"), json::Value(c.status));
    EXPECT_EQ(finished->at("event").at("data").at("reason"), json::Value(c.reason));
    EXPECT_EQ(requests_for_reports(provider) > 0, c.asks_model);
    if (c.then == Then::never_sign_in) {
      auto stored = second.replay();
      ASSERT_TRUE(stored) << second.program().stderr_text();
      bool noticed = false;
      for (const auto& value : *stored) {
        const auto& event = value.as_object();
        if (event.at("run_id") != json::Value(run_id) || event.at("kind") != json::Value("run.failure")) continue;
        noticed = event.at("data").at("code") == json::Value("kovra_credit_required");
      }
      EXPECT_TRUE(noticed) << "the person is not told why the run ended";
    }

    // Once the run is over it is out of the registry: a stop finds it ended.
    if (c.then != Then::input_ends_while_waiting) {
      ASSERT_TRUE(second.program().send(request("again", "run.cancel", json::Object{{"run_id", run_id}})));
      auto again = second.reply_to("again");
      ASSERT_TRUE(again && again->as_object().contains("result")) << (again ? json::to_string(*again) : "no reply");
      EXPECT_EQ(again->at("result").at("already_finished"), json::Value(true)) << json::to_string(*again);
      second.program().close_input();
    }
    ASSERT_TRUE(second.program().wait_exit());
    EXPECT_EQ(stored_rows(data.path(), "SELECT status FROM runs WHERE id='" + run_id + "'"),
              std::vector<std::string>{c.status});
    EXPECT_EQ(stored_rows(data.path(), "SELECT count(*) FROM runs WHERE status='running'"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(stored_rows(data.path(), "SELECT count(*) FROM agent_reports WHERE delivery='pending'"),
              std::vector<std::string>{c.report_waits ? "1" : "0"});
  }
}

}  // namespace
}  // namespace kovra::e2e
