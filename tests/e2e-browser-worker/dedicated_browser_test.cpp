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
    init["terminal_run_recovery_v1"] = true;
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

// Whether a model request's text says `member` is `value`; the live state the model reads is JSON
// text inside the request's JSON, so its quotes come escaped.
bool tells(const std::string& body, std::string_view member, std::string_view value) {
  const std::string escaped = "\\\"" + std::string(member) + "\\\":" + std::string(value);
  const std::string plain = "\"" + std::string(member) + "\":" + std::string(value);
  return body.find(escaped) != std::string::npos || body.find(plain) != std::string::npos;
}

// A run that failed is continued while the browser is connected: the continuation's model is
// told the browser's link is up and the computer is not shared, as they are.
TEST_F(DedicatedBrowser, AResumedRunIsToldTheRealBrowserAndComputerState) {
  const auto connected = call("browser.connect", json::Object{{"mode", "dedicated"}, {"channel", "chromium"}});
  ASSERT_EQ(connected.at("result").at("connected"), json::Value(true)) << json::to_string(connected);

  provider.push(FakeReply::text(400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})"));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Trip\"})"})));
  auto params = RunSession::start_params("Plan the trip", std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  auto started = session->start(params);
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  auto failed = session->event_of(run_id, "run.finished");
  ASSERT_TRUE(failed) << session->program().stderr_text();
  ASSERT_EQ(failed->at("event").at("data").at("status"), json::Value("failed")) << json::to_string(*failed);
  ASSERT_TRUE(session->read_until([](const json::Value& line) {
    const auto* e = line.as_object().if_contains("event");
    return e != nullptr && e->at("kind") == json::Value("conversation.changed");
  }));
  const std::string conversation_id(failed->at("event").at("conversation_id").as_string());
  const auto conversation = call("conversation.get", json::Object{{"id", conversation_id}});
  const auto* recovery = conversation.at("result").at("runs").at(0).as_object().if_contains("recovery");
  const std::uint64_t generation =
      recovery != nullptr && recovery->is_object() ? recovery->at("generation").to_number<std::uint64_t>() : 0;

  const std::size_t before = provider.requests().size();
  provider.push(FakeReply::text(404, R"({"error":{"message":"not found"}})"));
  provider.push(FakeReply::events(answer_frames("resp_2", {"Continuing"})));
  const auto resumed = call("run.resume", json::Object{{"run_id", run_id},
                                                       {"request_id", "6ba7b811-9dad-41d1-80b4-00c04fd430c8"},
                                                       {"generation", generation}});
  ASSERT_TRUE(resumed.as_object().contains("result")) << json::to_string(resumed);
  const std::string next(resumed.at("result").at("run_id").as_string());
  auto finished = session->event_of(next, "run.finished");
  ASSERT_TRUE(finished) << session->program().stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status"), json::Value("completed")) << json::to_string(*finished);

  const auto sent = provider.requests();
  std::string continuation;
  for (std::size_t i = before; i < sent.size(); ++i) {
    if (sent[i].body.find("browser_readiness") != std::string::npos) continuation = sent[i].body;
  }
  ASSERT_FALSE(continuation.empty());
  EXPECT_TRUE(tells(continuation, "transport_connected", "true")) << continuation;
  EXPECT_TRUE(tells(continuation, "desktop_connected", "false")) << continuation;
}

// Turning the browser off in Settings disconnects it, and it stays off.
TEST_F(DedicatedBrowser, BrowserOffInSettingsDisconnectsIt) {
  const auto connected = call("browser.connect", json::Object{{"mode", "dedicated"}, {"channel", "chromium"}});
  ASSERT_EQ(connected.at("result").at("connected"), json::Value(true)) << json::to_string(connected);
  ASSERT_EQ(call("bootstrap").at("result").at("browser").at("connected"), json::Value(true));

  const auto saved =
      call("capabilities.save", json::Object{{"browser", false}, {"computer", true}, {"web_search", true}});
  ASSERT_TRUE(saved.as_object().contains("result")) << json::to_string(saved);
  EXPECT_EQ(json::to_string(saved.at("result")), R"({"browser":false,"computer":true,"web_search":true})");
  const auto browser = call("bootstrap").at("result").at("browser");
  EXPECT_EQ(browser.at("connected"), json::Value(false)) << json::to_string(browser);
  const auto again = call("browser.connect", json::Object{{"mode", "dedicated"}, {"channel", "chromium"}});
  EXPECT_EQ(again.at("error").at("message"), json::Value("Trình duyệt đã tắt trong Cài đặt."))
      << json::to_string(again);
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
