// The browser tool in the extension mode, end to end: the runtime opens its listener at
// `runtime.init`, headless Chromium runs the test extension, the extension starts the real native
// host through its manifest, `browser.connect` and `browser.observe` reach the page, and a run
// whose model fills and submits a form with `browser_action` really submits it.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "e2e/chromium_peer.hpp"
#include "e2e/run_session.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

class ExtensionBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ChromiumPeer::installed()) GTEST_SKIP() << "Chromium is not installed";
    json::Object init;
    init["extension_origins"] = json::Array{json::Value(kExtensionOrigin)};
    session = std::make_unique<RunSession>(data.path(), provider, std::move(init));
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
    // The runtime listens first; the browser (started by the first test that needs it) finds it.
    browser = ChromiumPeer::shared(data.path() / "bridge" / "extension.json");
    ASSERT_NE(browser, nullptr);
  }

  json::Value call(std::string_view method, json::Value params = json::Object{}) {
    const std::string id = "b" + std::to_string(++counter);
    session->program().send(request(id, method, std::move(params)));
    auto reply = session->reply_to(id);
    EXPECT_TRUE(reply) << method << " was not answered";
    return reply ? *reply : json::Value(json::Object{{"missing", true}});
  }

  // browser.connect in the extension mode, then the system status until the extension's native
  // host is in (a second connect would close the session it waits for).
  json::Value connect_extension() {
    json::Value reply = call("browser.connect", json::Object{{"mode", "extension"}, {"channel", "chrome"}});
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto status = call("bootstrap");
      const auto* result = status.as_object().if_contains("result");
      if (result != nullptr && result->is_object() && result->at("browser").at("connected") == json::Value(true)) {
        return result->at("browser");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return reply;
  }

  FakeProvider provider;
  TempDir data;
  std::unique_ptr<RunSession> session;
  ChromiumPeer* browser = nullptr;
  int counter = 0;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const json::Value* control_named(const json::Value& snapshot, std::string_view text) {
  for (const auto& element : snapshot.at("elements").as_array()) {
    if (element.at("text") == json::Value(text)) return &element;
  }
  return nullptr;
}

TEST_F(ExtensionBrowser, AModelFillsAndSubmitsAFormThroughTheExtension) {
  const auto connected = connect_extension();
  EXPECT_EQ(connected.at("mode"), json::Value("extension"));
  ASSERT_EQ(connected.at("connected"), json::Value(true))
      << json::to_string(connected) << "\n" << read_file(browser->log()) << "\n"
      << read_file(browser->log().parent_path() / "chromium.log");

  const auto observed = call("browser.observe");
  ASSERT_TRUE(observed.as_object().contains("result")) << json::to_string(observed);
  const auto& page = observed.at("result");
  EXPECT_EQ(page.at("url"), json::Value(browser->pages().url("/form.html")));
  EXPECT_EQ(page.at("title"), json::Value("Sign up"));
  const auto* name = control_named(page, "Name");
  const auto* send = control_named(page, "Send");
  ASSERT_TRUE(name != nullptr && send != nullptr) << json::to_string(page);
  const std::string name_id(name->at("ref").as_string());
  const std::string send_id(send->at("ref").as_string());

  json::Array steps;
  steps.emplace_back(json::Object{{"kind", "set_text"}, {"id", name_id}, {"text", "Ada Lovelace"}});
  steps.emplace_back(json::Object{{"kind", "select"}, {"id", control_named(page, "Plan")->at("ref")}, {"option", "Pro"}});
  steps.emplace_back(json::Object{{"kind", "press"}, {"id", send_id}});
  provider.push(FakeReply::events(call_frames("resp_1", {{"call_1", "browser_observe", json::Object{}}})));
  provider.push(FakeReply::events(call_frames("resp_2", {{"call_2", "browser_action", json::Object{{"steps", steps}}}})));
  provider.push(FakeReply::events(answer_frames("resp_3", {"Submitted."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Form\"})"})));
  auto params = RunSession::start_params("Sign me up as Ada Lovelace on the Pro plan", std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  params["permissions"].as_object()["mode"] = "full_access";
  auto started = session->start(params);
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  auto finished = session->event_of(run_id, "run.finished");
  ASSERT_TRUE(finished) << session->program().stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status"), json::Value("completed"));

  // The page really went: the form's GET reached the page server with what the model typed.
  bool submitted = false;
  for (const auto& target : browser->pages().targets()) {
    if (target.find("/submitted?name=Ada+Lovelace&plan=pro") == 0) submitted = true;
  }
  EXPECT_TRUE(submitted);

  const auto& sent = provider.requests();
  ASSERT_GE(sent.size(), 3u);
  const auto looked_call = call_output(sent[1].body, "call_1");
  ASSERT_TRUE(looked_call);
  const auto& looked = looked_call->at("data");
  EXPECT_EQ(looked.at("outcome"), json::Value("succeeded")) << json::to_string(looked);
  EXPECT_EQ(looked.at("controls").at(0), json::Value(name_id + " input[text] \"Name\""));
  const auto acted_call = call_output(sent[2].body, "call_2");
  ASSERT_TRUE(acted_call);
  const auto* acted = &acted_call->at("data");
  ASSERT_TRUE(acted->as_object().contains("steps")) << json::to_string(*acted_call);
  EXPECT_EQ(acted->at("completed"), json::Value(true)) << json::to_string(*acted);
  for (const auto& step : acted->at("steps").as_array()) EXPECT_EQ(step.at("status"), json::Value("done"));
  EXPECT_EQ(acted->at("changes").at("url"), json::Value(browser->pages().url("/submitted?name=Ada+Lovelace&plan=pro")));
  EXPECT_EQ(acted->at("observation").at("title"), json::Value("Thanks"));
}

// The ref of the control called `text` in a page view's `controls` lines ("e3 button \"Send\"").
std::string control_ref(const json::Value& view, std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  for (const auto& line : view.at("controls").as_array()) {
    const std::string_view entry = line.as_string();
    if (entry.ends_with(quoted)) return std::string(entry.substr(0, entry.find(' ')));
  }
  return {};
}

// Under a scoped grant, a batch that starts on the granted site, navigates to another and presses a
// button there is put to the person; approved for the task, the same batch later passes without
// asking (the run's activity says remembered approvals ran it), and so does a press on that site.
TEST_F(ExtensionBrowser, AScopedBatchLeavingTheGrantedSiteAsksOnceThenRunsOnTheTaskApproval) {
  const auto connected = connect_extension();
  ASSERT_EQ(connected.at("connected"), json::Value(true)) << json::to_string(connected);
  const std::string granted_page = browser->pages().url("/form.html");
  const std::string origin = granted_page.substr(0, granted_page.find('/', granted_page.find("//") + 2));
  std::string elsewhere = granted_page;
  elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");

  // First onto the granted form (a navigation alone never asks), then twice the same batch that
  // leaves for the other site and presses its Send button, then that button alone.
  provider.push(FakeReply::events(call_frames(
      "resp_1", {{"call_1", "browser_action", json::Object{{"steps", json::Array{json::Object{{"kind", "navigate"}, {"url", granted_page}}}}}}})));
  auto press_send = [elsewhere](std::string call_id, std::string response_id, bool leave) {
    return [elsewhere, call_id, response_id, leave](const kovra::testing::RecordedRequest& request) {
      auto looked = call_output(request.body, "call_1");
      const std::string send = looked ? control_ref(looked->at("data").at("observation"), "Send") : std::string();
      json::Array steps;
      if (leave) steps.emplace_back(json::Object{{"kind", "navigate"}, {"url", elsewhere}});
      steps.emplace_back(json::Object{{"kind", "press"}, {"id", send}});
      return FakeReply::events(call_frames(response_id, {{call_id, "browser_action", json::Object{{"steps", steps}}}}));
    };
  };
  provider.push(press_send("call_2", "resp_2", true));
  provider.push(press_send("call_3", "resp_3", true));
  provider.push(press_send("call_4", "resp_4", false));
  provider.push(FakeReply::events(answer_frames("resp_5", {"Sent."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Form\"})"})));
  auto params = RunSession::start_params("Send the form on the other site", std::string(kSecondRequest));
  params["settings"].as_object()["supports_tools"] = true;
  params["permissions"].as_object()["mode"] = "scoped";
  params["permissions"].as_object()["origins"] = json::Array{json::Value(origin)};
  auto started = session->start(params);
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  const std::string conversation_id(started->at("conversation_id").as_string());

  auto asked = session->event_of(run_id, "approval.required");
  ASSERT_TRUE(asked) << session->program().stderr_text();
  EXPECT_EQ(asked->at("event").at("data").at("tool").at("id"), json::Value("browser_action"));
  const auto pending = call("conversation.execution", json::Object{{"id", conversation_id}});
  const auto& approval = pending.at("result").at("approval");
  ASSERT_TRUE(approval.is_object()) << json::to_string(pending);
  const auto& question = approval.at("action");
  EXPECT_EQ(question.at("driver"), json::Value("browser"));
  EXPECT_EQ(question.at("kind"), json::Value("sequence"));
  EXPECT_EQ(question.at("source_url"), json::Value(granted_page));
  EXPECT_EQ(question.at("rememberable"), json::Value(true));
  const std::string elsewhere_origin = "http://localhost" + origin.substr(origin.rfind(':'));
  const json::Value site = json::Object{{"kind", "origin"}, {"id", elsewhere_origin}};
  ASSERT_EQ(question.at("needs").as_array().size(), 2u) << json::to_string(question);
  EXPECT_EQ(question.at("needs").at(0).at("target"), site);
  EXPECT_EQ(question.at("needs").at(0).at("group"), json::Value("open"));
  EXPECT_EQ(question.at("needs").at(1).at("target"), site);
  EXPECT_EQ(question.at("needs").at(1).at("group"), json::Value("navigate"));
  const auto resolved = call("approval.resolve", json::Object{{"approval_id", approval.at("id")},
                                                              {"approved", true},
                                                              {"remember", "task"}});
  EXPECT_EQ(resolved.at("result").at("accepted"), json::Value(true)) << json::to_string(resolved);

  auto finished = session->event_of(run_id, "run.finished");
  ASSERT_TRUE(finished) << session->program().stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status"), json::Value("completed"));

  // Asked once: the later calls ran on the task approval, and said so.
  std::size_t questions = 0;
  bool remembered_activity = false;
  for (const auto& event : session->events_seen()) {
    if (event.at("run_id") != json::Value(run_id)) continue;
    if (event.at("kind") == json::Value("approval.required")) ++questions;
    if (event.at("kind") == json::Value("snapshot.changed") &&
        json::to_string(event.at("data")).find("Chạy theo lượt duyệt đã nhớ") != std::string::npos) {
      remembered_activity = true;
    }
  }
  EXPECT_EQ(questions, 1u);
  EXPECT_TRUE(remembered_activity);
  auto output_of = [this](std::string_view id) {
    std::optional<json::Value> out;
    for (const auto& sent : provider.requests()) {
      if (auto output = call_output(sent.body, id)) out = output;
    }
    return out.value_or(json::Value(json::Object{{"data", json::Object{}}}));
  };
  // The batches went out: the navigation was made; the press after it is held back by the browser
  // driver itself (ids of a page left behind), never by the approval.
  for (const std::string_view id : {"call_2", "call_3"}) {
    const auto acted = output_of(id);
    ASSERT_TRUE(acted.at("data").as_object().contains("steps")) << json::to_string(acted);
    const auto& steps = acted.at("data").at("steps");
    EXPECT_EQ(steps.at(0).at("status"), json::Value("done")) << json::to_string(acted);
    EXPECT_EQ(json::to_string(steps.at(1)).find("not approved"), std::string::npos) << json::to_string(acted);
    EXPECT_EQ(acted.at("data").at("changes").as_object().empty(), id == "call_3") << json::to_string(acted);
  }
  EXPECT_EQ(output_of("call_4").at("data").at("completed"), json::Value(true)) << json::to_string(output_of("call_4"));
  std::size_t submissions = 0;
  for (const auto& target : browser->pages().targets()) {
    if (target.find("/submitted?name=&plan=free") == 0) ++submissions;
  }
  EXPECT_EQ(submissions, 1u);
}

}  // namespace
}  // namespace kovra::e2e
