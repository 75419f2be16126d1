// The end of input while work is still under way: the app closes the runtime's stdin right after a
// run finished, while the conversation's title request is still on its way to the provider, or
// while a browser step waits on its worker. The runtime stops that work, waits for every task it
// started, and exits 0, every time and at once.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "e2e/run_session.hpp"
#include "support/process_state.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

// A failure that shows one time in a few needs rounds: the title answer comes back at a different
// moment of the shutdown in each.
TEST(EndOfInput, ClosingStdinRightAfterARunFinishedExitsCleanly) {
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    FakeProvider provider;  // a title reply a round left unasked must not answer the next round's run
    TempDir data;
    provider.push(FakeReply::events(answer_frames("resp_" + std::to_string(round), {"Hello"})));
    auto title = FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"Greeting\"})"}));
    title.header_delay = std::chrono::milliseconds(10 * (round % 4));
    provider.push(std::move(title));
    RunSession session(data.path(), provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    auto run_id = session.start("Say hello", "0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(run_id) << session.program().stderr_text();
    ASSERT_TRUE(session.event_of(*run_id, "run.finished")) << session.program().stderr_text();
    session.program().close_input();
    const auto status = session.program().wait_exit(30s);
    ASSERT_TRUE(status) << "still running after the end of its input";
    EXPECT_EQ(*status, 0) << session.program().stderr_text();
  }
}

// The app quits while a browser step waits on a worker that never answers: the runtime ends the
// worker and exits at once, and the app, started again at once on the same folder, opens it.
TEST(EndOfInput, ABrowserCallInFlightDoesNotHoldTheExit) {
  using namespace std::chrono_literals;
  if (std::string_view(KOVRA_NODE).empty()) GTEST_SKIP() << "node is not installed";
  FakeProvider provider;
  TempDir data;
  const json::Array steps{json::Object{{"kind", "back"}}};
  const ModelCall back{"call_b", "browser_action", json::Object{{"steps", steps}}};
  provider.push(FakeReply::events(call_frames("resp_b", {back})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Back\"})"})));
  json::Object init{{"node", KOVRA_NODE}, {"worker", std::string(KOVRA_TEST_DATA_DIR) + "/stuck_browser_worker.mjs"}};
  const auto marker = data.path() / "act-sent";
  const std::vector<std::string> environment{"KOVRA_TEST_STUCK_METHOD=act", "KOVRA_TEST_STUCK_MARK=" + marker.string()};
  auto program = std::make_unique<RuntimeProcess>(std::vector<std::string>{}, environment, KOVRA_INSTALLED_RUNTIME);
  RunSession session(std::move(program), data.path(), provider, init);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  auto params = RunSession::start_params("Go back", std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  params["permissions"].as_object()["mode"] = "full_access";
  auto started = session.start(params);
  ASSERT_TRUE(started) << session.program().stderr_text();
  ASSERT_TRUE(session.event_of(std::string(started->at("run_id").as_string()), "tool.started"))
      << session.program().stderr_text();
  // The step has reached the worker, which will never answer it; the worker wrote its pid.
  const auto worker = [&] {
    std::ifstream in(marker);
    pid_t pid = 0;
    return in >> pid ? pid : 0;
  };
  for (int i = 0; i < 1500 && worker() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(worker(), 0) << session.program().stderr_text();
  session.program().close_input();
  // An exit that waited for the step would come at the worker's 45 s request limit; this one ends
  // the worker instead, and a third of that limit is room enough for a busy machine.
  const auto status = session.program().wait_exit(15s);
  ASSERT_TRUE(status) << "still running after the end of its input";
  EXPECT_EQ(*status, 0) << session.program().stderr_text();
  // A killed process goes a moment after its signal.
  for (int i = 0; i < 500 && kovra::testing::running(worker()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(kovra::testing::running(worker())) << "the worker outlived the runtime";

  // The app, started again at once, opens the same folder.
  RuntimeProcess next({}, {}, KOVRA_INSTALLED_RUNTIME);
  const auto reply = initialise(next, data.path());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->as_object().contains("result")) << json::to_string(*reply);
  next.close_input();
  EXPECT_EQ(next.wait_exit(), 0);
}

}  // namespace
}  // namespace kovra::e2e
