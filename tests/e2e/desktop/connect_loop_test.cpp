// Sharing the screen at every start, as a person does who opens the app each morning: on one data
// folder, start after start, the installed runtime signs in, connects (the person presses "Share"
// in the capture helper's consent dialog), runs one desktop observation and sees its input end.
// Every start must connect, finish its run and exit 0: a fault that damages the heap shows as an
// abort in a few starts of a hundred, never in one.
//
// KOVRA_TEST_CONNECT_STARTS sets the number of starts (50 here; scripts/connect-loop runs more),
// KOVRA_TEST_INSTALLED_TREE another installed tree (an optimised one, whose allocator is the C
// library's own).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "desktop/installed_runtime.hpp"
#include "desktop_session.hpp"
#include "e2e/run_session.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

int starts_asked() {
  const char* text = std::getenv("KOVRA_TEST_CONNECT_STARTS");
  const int asked = text != nullptr ? std::atoi(text) : 0;
  return asked > 0 ? asked : 50;
}

// A model that looks at the screen once, then says it is done; a title when asked for one.
FakeReply observe_once(const RecordedRequest& request) {
  if (declared_tools(request.body).empty()) {
    return FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Screen\"})"}));
  }
  if (call_output(request.body, "observe")) return FakeReply::events(answer_frames("resp_done", {"Done."}));
  return FakeReply::events(call_frames("resp_o", {{"observe", "desktop_observe", json::Object{}}}));
}

TEST(ConnectLoop, EveryStartSharesTheScreenObservesAndExits) {
  if (!in_x_session()) GTEST_SKIP() << "needs the X session of scripts/x11-session";
  desktop_testing::Child fixture({KOVRA_FIXTURE_PROGRAM});
  ASSERT_TRUE(desktop_testing::wait_for_window("Kovra fixture"));
  FakeProvider provider;
  provider.otherwise(observe_once);
  TempDir data;
  const auto program = installed_runtime_program(installed_tree());
  const int starts = starts_asked();
  int failed = 0;
  for (int start = 0; start < starts && failed < 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto process = std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{}, program);
    RunSession session(std::move(process), data.path(), provider);
    const auto failure = [&](const std::string& what) {
      ++failed;
      session.program().kill();
      ADD_FAILURE() << what << "\n" << session.program().stderr_text();
    };
    if (!session.ready()) {
      failure("no start");
      continue;
    }
    ASSERT_TRUE(session.program().send(request("connect", "native.connect")));
    if (!desktop_testing::press_accessible_button("kovra-consent-dialog", "Share")) {
      failure("no consent dialog");
      continue;
    }
    const auto connected = session.reply_to("connect");
    if (!connected || !connected->as_object().contains("result") ||
        connected->at("result").at("connected") != json::Value(true)) {
      failure("not connected: " + (connected ? json::to_string(*connected) : std::string("no reply")));
      continue;
    }
    auto params = RunSession::start_params("Look at the screen", numbered_request(start));
    params["settings"].as_object()["supports_tools"] = true;
    auto& grant = params["permissions"].as_object();
    grant["mode"] = "full_access";
    grant["desktop"] = true;
    const auto started = session.start(params);
    if (!started) {
      failure("the run did not start");
      continue;
    }
    const auto finished = session.event_of(std::string(started->at("run_id").as_string()), "run.finished", 90s);
    if (!finished || finished->at("event").at("data").at("status") != json::Value("completed")) {
      failure("the run did not complete: " + (finished ? json::to_string(*finished) : std::string("no end")));
      continue;
    }
    session.program().close_input();
    const auto status = session.program().wait_exit(30s);
    if (status != 0) {
      failure(status ? "exit status " + std::to_string(*status) + " (128 + n: signal n)"
                     : std::string("still running after the end of its input"));
    }
  }
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace kovra::e2e
