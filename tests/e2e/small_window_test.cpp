// The smallest context window at which a run with tools starts. With the default grant (supervised,
// no workspace, shell or desktop) a run declares fourteen tools, 4,031 tokens of declarations; with
// the system text and the first turn's evidence the request's fixed part is 6,545 tokens, and
// compaction, which the planner runs on every request above four fifths of the input budget, wants
// 768 tokens of that budget left for a summary. At 1,024 output tokens that is a window of 8,775
// (input budget 7,313); one token less and the run ends before its first request. The system text
// quotes the search path children get, fixed below with the display: a longer path, or a
// declaration that grows, moves the figure.

#include <gtest/gtest.h>

#include "e2e/run_session.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

constexpr std::uint32_t kSmallestWindow = 8775;

TEST(SmallWindow, ARunWithToolsStartsAtTheSmallestWindowAndNotBelow) {
  struct Case {
    std::uint32_t window;
    bool starts;
  };
  for (const Case& c : {Case{kSmallestWindow - 1, false}, Case{kSmallestWindow, true}}) {
    SCOPED_TRACE(c.window);
    FakeProvider provider;
    TempDir data;
    // The search path children get and the graphical session are part of the system text and the
    // evidence; fixed here, the figures do not depend on the path of the machine the test runs on.
    std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "DISPLAY="};
    RunSession session(std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::move(env)), data.path(),
                       provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    provider.push(FakeReply::events(answer_frames("resp_1", {"Hello."})));
    provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Hello\"})"})));

    auto params = RunSession::start_params("Hello", std::string(kFirstRequest));
    auto& settings = params["settings"].as_object();
    settings["supports_tools"] = true;
    settings["context_window"] = c.window;
    auto started = session.start(params);
    ASSERT_TRUE(started) << session.program().stderr_text();
    const std::string run_id(started->at("run_id").as_string());
    auto finished = session.event_of(run_id, "run.finished");
    ASSERT_TRUE(finished) << session.program().stderr_text();
    const auto& status = finished->at("event").at("data");

    if (!c.starts) {
      EXPECT_EQ(status.at("status"), json::Value("failed"));
      EXPECT_EQ(status.at("reason"), json::Value("run_interrupted"));
      std::optional<json::Value> refused;
      for (const auto& event : session.events_seen()) {
        if (event.at("run_id") == json::Value(run_id) && event.at("kind") == json::Value("context.compaction.failed")) {
          refused = event.at("data");
        }
      }
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->at("message"),
                json::Value("Yêu cầu hiện tại và công cụ không còn đủ chỗ cho tóm tắt; tăng context window."));
      EXPECT_EQ(refused->at("initial_stats").at("input_budget"), json::Value(7312));
      EXPECT_EQ(refused->at("initial_stats").at("fixed_tokens"), json::Value(6545));
      // The conversation's title is asked for once the run has ended, and may come in before this
      // look: only the run's own requests count.
      std::size_t run_requests = 0;
      for (const auto& request : provider.requests()) {
        if (request.body.find("conversation_title") == std::string::npos) ++run_requests;
      }
      EXPECT_EQ(run_requests, 0u) << "no model request below the smallest window";
      continue;
    }
    EXPECT_EQ(status.at("status"), json::Value("completed")) << json::to_string(status);
    ASSERT_GE(provider.request_count(), 1u);
    const auto declared = declared_tools(provider.requests().front().body);
    EXPECT_EQ(declared, (std::vector<std::string>{"conversation_read", "conversation_search", "skill_list",
                                                  "skill_load", "skill_read", "skill_unload", "browser_observe",
                                                  "browser_action", "request_user", "conversation_publish",
                                                  "agent_spawn", "agent_list", "agent_message", "agent_stop"}));
  }
}

}  // namespace
}  // namespace kovra::e2e
