// The browser tool in the extension mode, end to end: the runtime opens its listener at
// `runtime.init`, headless Chromium runs the test extension, the extension starts the real native
// host through its manifest, `browser.connect` and `browser.observe` reach the page, and a run
// whose model fills and submits a form with `browser_action` really submits it. The action tool is
// offered for one action at a time until the session's observation says the extension takes
// batches.

#include <gtest/gtest.h>

#include <cstring>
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

  // The browser member of the system status.
  json::Value browser_status() {
    const auto status = call("bootstrap");
    const auto* result = status.as_object().if_contains("result");
    if (result == nullptr || !result->is_object()) return status;
    return result->at("browser");
  }

  json::Value save_browser(bool on) {
    return call("capabilities.save", json::Object{{"browser", on}, {"computer", true}, {"web_search", true}});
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

// The tool named `name` as a model request declared it; null when it is not there.
json::Value declared_tool(const std::string& body, std::string_view name) {
  const json::Value request = parse(body);
  const auto* tools = request.as_object().if_contains("tools");
  if (tools == nullptr || !tools->is_array()) return nullptr;
  for (const auto& tool : tools->as_array()) {
    if (tool.is_object() && tool.as_object().if_contains("name") != nullptr && tool.at("name") == json::Value(name)) {
      return tool;
    }
  }
  return nullptr;
}

constexpr std::string_view kLegacyNote = "one action per sequence until a v2 observation confirms batch support.";

// A result's execution record names how far the call got and nothing else.
void expect_engine_execution(const json::Value& execution, const std::string& where) {
  ASSERT_TRUE(execution.is_object()) << where;
  EXPECT_TRUE(execution.as_object().contains("dispatch")) << where;
  EXPECT_TRUE(execution.as_object().contains("verification")) << where;
  for (const auto& member : execution.as_object()) {
    const std::string_view name = member.key();
    EXPECT_TRUE(name == "dispatch" || name == "verification" || name == "fault" || name == "preconditions")
        << where << " holds " << name;
  }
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

  const auto steps = sign_up_steps(name_id, std::string(control_named(page, "Plan")->at("ref").as_string()), send_id);
  provider.push(FakeReply::events(call_frames("resp_1", {{"call_1", "browser_observe", json::Object{}}})));
  provider.push(
      FakeReply::events(call_frames("resp_2", {{"call_2", "browser_action", json::Object{{"steps", steps}}}})));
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
  EXPECT_TRUE(form_submitted(browser->pages()));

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
  EXPECT_EQ(acted->at("changes").at("url"), json::Value(browser->pages().url(std::string(kSubmittedTarget))));
  EXPECT_EQ(acted->at("observation").at("title"), json::Value("Thanks"));

  // Both results, as the model read them and as the app was told, carry the engine's execution
  // record alone; what the page reported stays in the data.
  expect_engine_execution(looked_call->at("execution"), "observe output");
  expect_engine_execution(acted_call->at("execution"), "action output");
  std::size_t finished_calls = 0;
  for (const auto& event : session->events_seen()) {
    if (event.at("kind") != json::Value("tool.finished") || event.at("run_id") != json::Value(run_id)) continue;
    ++finished_calls;
    expect_engine_execution(event.at("data").at("execution"), json::to_string(event.at("data")));
  }
  EXPECT_EQ(finished_calls, 2u);

  // Both tools were offered with their argument schemas. The extension's observation before the
  // run said it takes batches, so the action tool came without the one-action limit.
  const auto offered = declared_tool(sent[0].body, "browser_action");
  ASSERT_TRUE(offered.is_object()) << sent[0].body;
  ASSERT_TRUE(offered.at("parameters").is_object()) << json::to_string(offered);
  EXPECT_TRUE(offered.at("parameters").at("properties").as_object().contains("steps")) << json::to_string(offered);
  EXPECT_TRUE(declared_tool(sent[0].body, "browser_observe").at("parameters").is_object());
  EXPECT_EQ(std::string(offered.at("description").as_string()).find(kLegacyNote), std::string::npos);
  EXPECT_FALSE(offered.at("parameters").at("properties").as_object().contains("actions"));
}

// A screenshot a model with vision saw is kept as the run's observation, so the model can publish
// it into the conversation by its id; before, no observation was ever kept and the id named nothing.
TEST_F(ExtensionBrowser, AScreenshotTheModelSawIsPublishedByItsObservation) {
  const auto connected = connect_extension();
  ASSERT_EQ(connected.at("connected"), json::Value(true)) << json::to_string(connected);
  provider.push(FakeReply::events(
      call_frames("resp_1", {{"call_1", "browser_observe", json::Object{{"include", "screenshot"}}}})));
  provider.push([](const kovra::testing::RecordedRequest& request) {
    const auto seen = call_output(request.body, "call_1");
    const auto* data = seen ? seen->as_object().if_contains("data") : nullptr;
    const auto* id = data != nullptr && data->is_object() ? data->as_object().if_contains("observation_id") : nullptr;
    const json::Value wanted = json::Object{{"observation_id", id != nullptr ? *id : json::Value("none")},
                                            {"name", "page.png"}};
    return FakeReply::events(call_frames("resp_2", {{"call_2", "conversation_publish", wanted}}));
  });
  provider.push(FakeReply::events(answer_frames("resp_3", {"Attached the page."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Page\"})"})));
  auto params = RunSession::start_params("Attach a picture of the page", std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  params["settings"].as_object()["supports_vision"] = true;
  params["permissions"].as_object()["mode"] = "full_access";
  auto started = session->start(params);
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  ASSERT_TRUE(session->event_of(run_id, "run.finished")) << session->program().stderr_text();

  const auto& sent = provider.requests();
  ASSERT_GE(sent.size(), 3u);
  // The run started before the extension had observed anything in this session: nothing said it
  // takes batches, so the action tool was offered for one action at a time.
  const auto offered = declared_tool(sent[0].body, "browser_action");
  ASSERT_TRUE(offered.is_object()) << sent[0].body;
  EXPECT_TRUE(std::string(offered.at("description").as_string()).ends_with(kLegacyNote));
  EXPECT_EQ(offered.at("parameters").at("properties").at("actions").at("maxItems"), json::Value(1));
  const auto looked = call_output(sent[1].body, "call_1");
  ASSERT_TRUE(looked) << sent[1].body;
  EXPECT_TRUE(looked->at("data").at("observation_id").is_string()) << json::to_string(*looked);
  // Its announcement said what it asked to see (no crop of the page, no text search).
  bool announced = false;
  for (const auto& event : session->events_seen()) {
    if (event.at("kind") != json::Value("tool.started") || event.at("data").at("call_id") != json::Value("call_1")) {
      continue;
    }
    const auto& asked = event.at("data").at("requested_observation");
    announced = asked.is_object() && asked.at("has_crop") == json::Value(false) &&
                asked.at("has_text_query") == json::Value(false);
  }
  EXPECT_TRUE(announced);
  const auto published = call_output(sent[2].body, "call_2");
  ASSERT_TRUE(published) << sent[2].body;
  EXPECT_EQ(published->at("outcome"), json::Value("succeeded")) << json::to_string(*published);
  EXPECT_EQ(published->at("data").at("status"), json::Value("published")) << json::to_string(*published);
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
      "resp_1", {{"call_1", "browser_action",
                  json::Object{{"steps", json::Array{json::Object{{"kind", "navigate"}, {"url", granted_page}}}}}}})));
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
  // The browser tool asks itself, through the gate: the event names no question, the app reads
  // the conversation's pending one.
  EXPECT_EQ(asked->at("event").at("data"), json::Value(json::Object{}));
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

  // Every batch was journaled as a browser action with its receipt, each step's intent and receipt.
  session->program().close_input();
  ASSERT_TRUE(session->program().wait_exit());
  EXPECT_EQ(stored_rows(data.path(), "SELECT json_extract(a.action,'$.driver'), a.status, json_type(a.action,"
                                     "'$.needs'), (SELECT count(*) FROM action_steps s WHERE s.invocation_id=a.id AND "
                                     "s.state='recorded' AND s.receipt IS NOT NULL) FROM actions a JOIN "
                                     "tool_invocations i ON i.id=a.id WHERE i.run_id='" + run_id +
                                         "' ORDER BY i.call_sequence"),
            (std::vector<std::string>{"browser|executed||1", "browser|executed|array|2",
                                      "browser|executed|array|2", "browser|executed|array|1"}));
  EXPECT_EQ(stored_rows(data.path(), "SELECT json_extract(action,'$.driver'), status, json_extract(action,"
                                     "'$.rememberable') FROM approvals"),
            std::vector<std::string>{"browser|approved|1"});
}

// Remembered for good, a supervised batch's needs let the same batch of a later run pass without a
// question; once the person forgets them in Settings, the batch asks again.
TEST_F(ExtensionBrowser, ABatchRememberedForGoodPassesUntilForgotten) {
  const auto connected = connect_extension();
  ASSERT_EQ(connected.at("connected"), json::Value(true)) << json::to_string(connected);
  const std::string page = browser->pages().url("/form.html");
  const std::string origin = page.substr(0, page.find('/', page.find("//") + 2));
  auto fill = [](std::string call_id, std::string text) {
    json::Array steps{json::Object{{"kind", "set_text"}, {"id", "e1"}, {"text", text}}};
    return ModelCall{std::move(call_id), "browser_action", json::Object{{"steps", steps}}};
  };
  auto questions_of = [this](const std::string& run_id) {
    std::size_t count = 0;
    for (const auto& event : session->events_seen()) {
      if (event.at("run_id") == json::Value(run_id) && event.at("kind") == json::Value("approval.required")) ++count;
    }
    return count;
  };
  auto answer_pending = [this](const std::string& conversation_id, bool approved, json::Value remember) {
    const auto pending = call("conversation.execution", json::Object{{"id", conversation_id}});
    const auto& approval = pending.at("result").at("approval");
    if (!approval.is_object()) return json::Value(json::Object{{"no_question", json::to_string(pending)}});
    return call("approval.resolve",
                json::Object{{"approval_id", approval.at("id")}, {"approved", approved}, {"remember", remember}});
  };
  const json::Value entry = json::Object{{"kind", "origin"}, {"id", origin}, {"group", "text"}};

  // The first run opens the form and fills it; the person approves and remembers for good.
  provider.push(FakeReply::events(call_frames(
      "resp_a1", {{"a1", "browser_action",
                   json::Object{{"steps", json::Array{json::Object{{"kind", "navigate"}, {"url", page}}}}}}})));
  provider.push(FakeReply::events(call_frames("resp_a2", {fill("a2", "Ada")})));
  provider.push(FakeReply::events(answer_frames("resp_a3", {"Filled."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Form\"})"})));
  auto params = RunSession::start_params("Fill the form", std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  auto first = session->start(params);
  ASSERT_TRUE(first) << session->program().stderr_text();
  const std::string first_run(first->at("run_id").as_string());
  const std::string conversation_id(first->at("conversation_id").as_string());
  ASSERT_TRUE(session->event_of(first_run, "approval.required")) << session->program().stderr_text();
  const auto always = answer_pending(conversation_id, true, "always");
  EXPECT_EQ(always.at("result").at("accepted"), json::Value(true)) << json::to_string(always);
  ASSERT_TRUE(session->event_of(first_run, "run.finished"));
  // The conversation's title is asked once the first run has ended; the next run starts after it.
  for (int i = 0; i < 100 && provider.requests().size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(call("approval.remembered").at("result").at("entries"), json::Value(json::Array{entry}));

  // The same batch in the next run of the conversation passes without a question.
  provider.push(FakeReply::events(call_frames("resp_b1", {fill("b1", "Bea")})));
  provider.push(FakeReply::events(answer_frames("resp_b2", {"Filled again."})));
  params = RunSession::start_params("Fill it again", std::string(kSecondRequest));
  params["settings"].as_object()["supports_tools"] = true;
  params["conversation_id"] = conversation_id;
  auto second = session->start(params);
  ASSERT_TRUE(second) << session->program().stderr_text();
  const std::string second_run(second->at("run_id").as_string());
  auto finished = session->event_of(second_run, "run.finished");
  ASSERT_TRUE(finished) << session->program().stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status"), json::Value("completed"));

  // Forgotten, it asks again; declined, nothing is typed.
  EXPECT_EQ(call("approval.forget", json::Object{{"entry", entry}}).at("result").at("entries"),
            json::Value(json::Array{}));
  provider.push(FakeReply::events(call_frames("resp_c1", {fill("c1", "Cy")})));
  provider.push(FakeReply::events(answer_frames("resp_c2", {"Not filled."})));
  params = RunSession::start_params("Fill it once more", "2c1b4e28-2fa1-4d3b-a3f5-ef19b5a7633b");
  params["settings"].as_object()["supports_tools"] = true;
  params["conversation_id"] = conversation_id;
  auto third = session->start(params);
  ASSERT_TRUE(third) << session->program().stderr_text();
  const std::string third_run(third->at("run_id").as_string());
  ASSERT_TRUE(session->event_of(third_run, "approval.required")) << session->program().stderr_text();
  const auto declined = answer_pending(conversation_id, false, nullptr);
  EXPECT_EQ(declined.at("result").at("accepted"), json::Value(true)) << json::to_string(declined);
  ASSERT_TRUE(session->event_of(third_run, "run.finished"));

  EXPECT_EQ(questions_of(first_run), 1u);
  EXPECT_EQ(questions_of(second_run), 0u);
  EXPECT_EQ(questions_of(third_run), 1u);
  session->program().close_input();
  ASSERT_TRUE(session->program().wait_exit());
  EXPECT_EQ(stored_rows(data.path(), "SELECT status, json_extract(action,'$.needs[0].group') FROM approvals ORDER BY "
                                     "rowid"),
            (std::vector<std::string>{"approved|text", "rejected|text"}));
  // The typed texts reached the page in the runs that were let through, as journaled steps.
  EXPECT_EQ(stored_rows(data.path(), "SELECT json_extract(s.action,'$.text') FROM action_steps s JOIN "
                                     "tool_invocations i ON i.id=s.invocation_id WHERE s.state='recorded' AND "
                                     "json_extract(s.action,'$.kind')='set_text' ORDER BY i.call_sequence"),
            (std::vector<std::string>{"Ada", "Bea"}));
}

}  // namespace
}  // namespace kovra::e2e

namespace kovra::e2e {
namespace {

// The browser switched off takes the extension away for as long as it stays off: the test
// extension retries every half second and each retry is refused, so the status never says
// connected behind the switch. Switched on again, the next retry gets in.
TEST_F(ExtensionBrowser, TheBrowserSwitchedOffRefusesTheExtensionUntilSwitchedOn) {
  ASSERT_EQ(connect_extension().at("connected"), json::Value(true)) << read_file(browser->log());

  const auto off = save_browser(false);
  ASSERT_EQ(json::to_string(off.at("result")), R"({"browser":false,"computer":true,"web_search":true})")
      << json::to_string(off);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  int looks = 0;
  while (std::chrono::steady_clock::now() < until) {
    const auto status = browser_status();
    ASSERT_EQ(json::to_string(status), R"({"connected":false,"mode":"extension"})") << "look " << looks;
    ++looks;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(looks, 10);

  const auto on = save_browser(true);
  ASSERT_TRUE(on.as_object().contains("result")) << json::to_string(on);
  json::Value status;
  for (int attempt = 0; attempt < 100; ++attempt) {
    status = browser_status();
    if (status.at("connected") == json::Value(true)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status.at("connected"), json::Value(true)) << json::to_string(status);
  EXPECT_EQ(status.at("mode"), json::Value("extension"));
  // The session is a working one, not only a connected flag.
  const auto observed = call("browser.observe");
  EXPECT_TRUE(observed.as_object().contains("result")) << json::to_string(observed);
}

// A native host against the runtime's own descriptor, as the browser starts it.
std::unique_ptr<RuntimeProcess> native_host_for(const std::filesystem::path& data_dir) {
  return std::make_unique<RuntimeProcess>(
      std::vector<std::string>{"--descriptor", (data_dir / "bridge" / "extension.json").string(),
                               std::string(kExtensionOrigin)},
      std::vector<std::string>{}, KOVRA_NATIVE_HOST_PROGRAM);
}

// Whether the runtime welcomed the host: its first native message says connected. A refused host
// reads the end of its connection and exits.
bool welcomed(RuntimeProcess& host) {
  auto header = host.read_bytes(4, std::chrono::seconds(10));
  if (!header) return false;
  std::uint32_t length = 0;
  std::memcpy(&length, header->data(), sizeof length);
  auto message = host.read_bytes(length, std::chrono::seconds(10));
  return message && message->find(R"("event":"connected")") != std::string::npos;
}

// A browser switched off before the runtime starts is off from the listener's first accept, not
// only after the next save; on again, the extension's host is welcomed.
TEST(ExtensionListener, ABrowserSwitchedOffBeforeTheStartIsRefusedFromTheFirstLink) {
  FakeProvider provider;
  TempDir data;
  json::Object init;
  init["extension_origins"] = json::Array{json::Value(kExtensionOrigin)};
  int counter = 0;
  auto call = [&](RunSession& session, std::string_view method, json::Value params) {
    const std::string id = "l" + std::to_string(++counter);
    session.program().send(request(id, method, std::move(params)));
    return session.reply_to(id).value_or(json::Value(json::Object{{"missing", true}}));
  };
  {
    RunSession first(data.path(), provider, init);
    ASSERT_TRUE(first.ready()) << first.program().stderr_text();
    const auto off = call(first, "capabilities.save",
                          json::Object{{"browser", false}, {"computer", true}, {"web_search", true}});
    ASSERT_TRUE(off.as_object().contains("result")) << json::to_string(off);
    first.program().kill();
  }
  RunSession session(data.path(), provider, init);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  {
    auto host = native_host_for(data.path());
    EXPECT_FALSE(welcomed(*host));
    EXPECT_TRUE(host->wait_exit(std::chrono::seconds(10)).has_value()) << host->stderr_text();
  }
  const auto on = call(session, "capabilities.save",
                       json::Object{{"browser", true}, {"computer", true}, {"web_search", true}});
  ASSERT_TRUE(on.as_object().contains("result")) << json::to_string(on);
  auto host = native_host_for(data.path());
  EXPECT_TRUE(welcomed(*host)) << host->stderr_text();
}

}  // namespace
}  // namespace kovra::e2e
