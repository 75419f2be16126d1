// The browser tool in the dedicated mode, end to end: the runtime starts its browser worker (the
// test worker under node, which runs headless Chromium over its DevTools pipe), `browser.connect`
// and `browser.disconnect` reach it, and a run whose model navigates to a form, observes it and
// fills and submits it with `browser_action` really submits it. The run finds the browser closed
// and connects it itself, on the channel the last `browser.connect` chose.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "e2e/browser_form.hpp"
#include "e2e/run_session.hpp"
#include "support/fake_provider.hpp"
#include "support/page_server.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

class DedicatedBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Chromium is not installed";
    if (std::string_view(KOVRA_NODE).empty()) GTEST_SKIP() << "node is not installed";
    json::Object init;
    init["node"] = KOVRA_NODE;
    init["worker"] = KOVRA_BROWSER_WORKER;
    session = std::make_unique<RunSession>(data.path(), provider, std::move(init));
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
  }

  json::Value call(std::string_view method, json::Value params = json::Object{}) {
    const std::string id = "b" + std::to_string(++counter);
    session->program().send(request(id, method, std::move(params)));
    auto reply = session->reply_to(id);
    EXPECT_TRUE(reply) << method << " was not answered";
    return reply ? *reply : json::Value(json::Object{{"missing", true}});
  }

  // The model's third answer: the batch that fills the form, with the ids its observation gave.
  static FakeReply fill_from_observation(const RecordedRequest& sent) {
    const auto looked = call_output(sent.body, "call_2");
    const json::Value none = json::Object{};
    const auto& page = looked ? looked->at("data") : none;
    const auto steps =
        sign_up_steps(control_id(page, "Name"), control_id(page, "Plan"), control_id(page, "Send"));
    return FakeReply::events(call_frames("resp_3", {{"call_3", "browser_action", json::Object{{"steps", steps}}}}));
  }

  // A run whose model goes to the form, looks at it, and fills and submits it; it must complete
  // with the form really submitted and each call's result as the model reads it.
  void sign_up_run() {
    const std::string form = pages.url("/form.html");
    json::Array go;
    go.emplace_back(json::Object{{"kind", "navigate"}, {"url", form}});
    const json::Object navigate{{"steps", go}};
    provider.push(FakeReply::events(call_frames("resp_1", {{"call_1", "browser_action", navigate}})));
    provider.push(FakeReply::events(call_frames("resp_2", {{"call_2", "browser_observe", json::Object{}}})));
    provider.push(std::function<FakeReply(const RecordedRequest&)>(fill_from_observation));
    provider.push(FakeReply::events(answer_frames("resp_4", {"Submitted."})));
    provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Form\"})"})));
    auto params = RunSession::start_params("Sign me up as Ada Lovelace on the Pro plan", std::string(kFirstRequest));
    params["settings"].as_object()["supports_tools"] = true;
    params["permissions"].as_object()["mode"] = "full_access";
    auto started = session->start(params);
    ASSERT_TRUE(started) << session->program().stderr_text();
    const std::string run_id(started->at("run_id").as_string());
    auto finished = session->event_of(run_id, "run.finished");
    ASSERT_TRUE(finished) << session->program().stderr_text();
    EXPECT_EQ(finished->at("event").at("data").at("status"), json::Value("completed")) << json::to_string(*finished);
    EXPECT_TRUE(form_submitted(pages));

    const auto sent = provider.requests();
    ASSERT_GE(sent.size(), 4u);
    const auto went = call_output(sent[1].body, "call_1");
    ASSERT_TRUE(went);
    EXPECT_EQ(went->at("data").at("completed"), json::Value(true)) << json::to_string(*went);
    const auto looked = call_output(sent[2].body, "call_2");
    ASSERT_TRUE(looked);
    EXPECT_EQ(looked->at("data").at("outcome"), json::Value("succeeded")) << json::to_string(*looked);
    EXPECT_EQ(looked->at("data").at("url"), json::Value(form));
    EXPECT_EQ(looked->at("data").at("controls").at(0), json::Value(control_id(looked->at("data"), "Name") +
                                                                   " input[text] \"Name\""));
    const auto acted = call_output(sent[3].body, "call_3");
    ASSERT_TRUE(acted);
    const auto& done = acted->at("data");
    ASSERT_TRUE(done.as_object().contains("steps")) << json::to_string(*acted);
    EXPECT_EQ(done.at("completed"), json::Value(true)) << json::to_string(done);
    for (const auto& step : done.at("steps").as_array()) EXPECT_EQ(step.at("status"), json::Value("done"));
    EXPECT_EQ(done.at("changes").at("url"), json::Value(pages.url(std::string(kSubmittedTarget))));
    EXPECT_EQ(done.at("observation").at("title"), json::Value("Thanks"));
  }

  FakeProvider provider;
  kovra::testing::PageServer pages{form_pages()};
  TempDir data;
  std::unique_ptr<RunSession> session;
  int counter = 0;
};

TEST_F(DedicatedBrowser, AModelFillsAndSubmitsAFormInTheRuntimesOwnBrowser) {
  const auto connected = call("browser.connect", json::Object{{"mode", "dedicated"}, {"channel", "chromium"}});
  ASSERT_TRUE(connected.as_object().contains("result")) << json::to_string(connected);
  EXPECT_EQ(connected.at("result").at("connected"), json::Value(true)) << json::to_string(connected);
  EXPECT_EQ(connected.at("result").at("channel"), json::Value("chromium"));
  const auto disconnected = call("browser.disconnect");
  EXPECT_EQ(disconnected.at("result"), json::Value(json::Object{{"connected", false}, {"mode", "dedicated"}}));

  sign_up_run();

  // The run connected the browser itself, on the channel the person chose, not the default one.
  const auto status = call("bootstrap");
  const auto& browser = status.at("result").at("browser");
  EXPECT_EQ(browser.at("connected"), json::Value(true)) << json::to_string(browser);
  EXPECT_EQ(browser.at("channel"), json::Value("chromium"));
}

// The desktop application's browser pane: the test worker in its pane role meets the runtime on the
// pane listener, and a run in the pane mode fills and submits the form through it.
TEST_F(DedicatedBrowser, APaneRunFillsAndSubmitsAForm) {
  const auto descriptor = data.path() / "pane" / "extension.json";
  RuntimeProcess pane({KOVRA_BROWSER_WORKER, "--pane", descriptor.string()}, {}, KOVRA_NODE);
  json::Value connected;
  for (int i = 0; i < 100; ++i) {
    connected = call("browser.connect", json::Object{{"mode", "pane"}, {"channel", "chromium"}});
    const auto* result = connected.as_object().if_contains("result");
    if (result != nullptr && result->at("connected") == json::Value(true)) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(connected.as_object().contains("result")) << json::to_string(connected);
  EXPECT_EQ(connected.at("result").at("mode"), json::Value("pane")) << json::to_string(connected);

  sign_up_run();

  // The runtime lets the pane go without closing it: the pane is the application's.
  EXPECT_EQ(json::to_string(call("browser.disconnect").at("result")), R"({"connected":false,"mode":"pane"})");
}

}  // namespace
}  // namespace kovra::e2e
