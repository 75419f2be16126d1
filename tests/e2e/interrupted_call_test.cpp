// A runtime killed while a browser call waits on the browser, then started again and the
// conversation continued: the model's next request tells it what the cut call proves. An
// observation cut short moved nothing and is a failed read to make again; a step cut short may
// have acted and is uncertain, to reconcile before it is repeated. The installed runtime drives a
// dedicated browser worker of the tests that never answers the one request it is told to hold.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/run_session.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {
namespace interrupted_call {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

constexpr std::string_view kFollowUp = "What came of that?";

struct Case {
  const char* name;
  const char* stuck_method;  // the worker's request that is never answered
  const char* tool;
  const char* arguments;
  const char* outcome;  // of the cut call, as the next request tells it
  const char* reason;
};

const Case kCases[] = {
    {"observation", "observe", "browser_observe", "{}", "failed", "Read interrupted; obtain a fresh result."},
    {"step", "act", "browser_action", R"({"steps":[{"kind":"navigate","url":"https://example.com/"}]})", "uncertain",
     "Dispatch may have occurred. Reconcile the action receipt before retrying."},
};

// The runtime as installed, its dedicated browser the stuck worker.
std::unique_ptr<RunSession> start(const TempDir& data, const FakeProvider& provider, const Case& c,
                                  const std::filesystem::path& mark) {
  auto program = std::make_unique<RuntimeProcess>(
      std::vector<std::string>{},
      std::vector<std::string>{std::string("KOVRA_TEST_STUCK_METHOD=") + c.stuck_method,
                               "KOVRA_TEST_STUCK_MARK=" + mark.string()},
      KOVRA_INSTALLED_RUNTIME);
  json::Object init{{"node", KOVRA_NODE}, {"worker", std::string(KOVRA_TEST_DATA_DIR) + "/stuck_browser_worker.mjs"}};
  return std::make_unique<RunSession>(std::move(program), data.path(), provider, std::move(init));
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class InterruptedCall : public ::testing::TestWithParam<Case> {};

TEST_P(InterruptedCall, TheNextRequestTellsWhatTheCutCallProves) {
  if (std::string(KOVRA_NODE).empty()) GTEST_SKIP() << "node is not installed";
  const Case& c = GetParam();
  FakeProvider provider;
  // A title when asked for one, an answer to the follow-up, and the call otherwise.
  for (int i = 0; i < 8; ++i) {
    provider.push([&c](const RecordedRequest& request) {
      if (request.body.find("concise semantic title") != std::string::npos) {
        return FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Browse\"})"}));
      }
      if (has(request.body, kFollowUp)) return FakeReply::events(answer_frames("resp_f", {"Noted."}));
      return FakeReply::events(call_frames("resp_c", {{"call_c", c.tool, parse(c.arguments)}}));
    });
  }
  TempDir data;
  TempDir marks;
  const auto mark = marks.path() / "stuck";
  std::string conversation_id;
  {
    auto session = start(data, provider, c, mark);
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
    auto params = RunSession::start_params("Use the browser", numbered_request(1));
    params["settings"].as_object()["supports_tools"] = true;
    params["permissions"].as_object()["mode"] = "full_access";
    auto started = session->start(params);
    ASSERT_TRUE(started) << session->program().stderr_text();
    conversation_id = std::string(started->at("conversation_id").as_string());
    const std::string run_id(started->at("run_id").as_string());
    ASSERT_TRUE(session->event_of(run_id, "tool.started")) << session->program().stderr_text();
    bool reached = false;
    for (int i = 0; i < 3000 && !reached; ++i) {
      reached = std::filesystem::exists(mark);
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(reached) << "the call never reached the browser";
    session->program().kill();
  }

  auto session = start(data, provider, c, mark);
  ASSERT_TRUE(session->ready()) << session->program().stderr_text();
  auto params = RunSession::start_params(std::string(kFollowUp), numbered_request(2));
  params["conversation_id"] = conversation_id;
  params["settings"].as_object()["supports_tools"] = true;
  auto started = session->start(params);
  ASSERT_TRUE(started) << session->program().stderr_text();
  ASSERT_TRUE(session->event_of(std::string(started->at("run_id").as_string()), "run.finished"))
      << session->program().stderr_text();

  std::optional<json::Value> told;
  for (const auto& request : provider.requests()) {
    if (request.body.find(kFollowUp) != std::string::npos) told = call_output(request.body, "call_c");
  }
  ASSERT_TRUE(told) << "the follow-up's request holds no result of the cut call";
  const auto& result = told->at("data");
  EXPECT_EQ(result.at("outcome"), json::Value(c.outcome)) << json::to_string(*told);
  EXPECT_EQ(result.at("status"), json::Value(c.outcome)) << json::to_string(*told);
  EXPECT_EQ(result.at("reason"), json::Value(c.reason)) << json::to_string(*told);
}

INSTANTIATE_TEST_SUITE_P(Calls, InterruptedCall, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& each) { return std::string(each.param.name); });

}  // namespace interrupted_call
}  // namespace
}  // namespace kovra::e2e
