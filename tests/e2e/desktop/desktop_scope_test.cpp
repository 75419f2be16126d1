// A supervised run's desktop batch is held to the applications the person approved. Two real GTK 3
// applications are on the shared screen: the switcher (the fixture program), whose button brings
// the other one to the front, and the other application (a copy of the fixture program under
// another name, so another application). The person approves a batch whose steps all act on the
// switcher; its press runs, and once that press has put the other application in front, the key
// step that would go there is stopped before anything is sent.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "desktop/installed_runtime.hpp"
#include "desktop_session.hpp"
#include "e2e/run_session.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

// Every string inside a JSON value, depth first.
void scope_texts(const json::Value& v, std::vector<std::string>& out) {
  if (v.is_string()) out.emplace_back(v.as_string());
  if (v.is_array()) {
    for (const auto& e : v.as_array()) scope_texts(e, out);
  }
  if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) scope_texts(e, out);
  }
}

// The id of the button named `name` in an observation's control lines.
std::string button_id(const json::Value& output, const std::string& name) {
  std::vector<std::string> lines;
  scope_texts(output, lines);
  const std::string wanted = " button \"" + name + "\"";
  for (const auto& line : lines) {
    const auto at = line.find(wanted);
    if (at != std::string::npos && line.find(' ') == at) return line.substr(0, at);
  }
  return "";
}

// The first "steps" list inside a tool's output.
const json::Array* steps_in(const json::Value& v) {
  if (v.is_object()) {
    if (const auto* steps = v.as_object().if_contains("steps"); steps != nullptr && steps->is_array()) {
      return &steps->as_array();
    }
    for (const auto& [k, e] : v.as_object()) {
      if (const auto* found = steps_in(e)) return found;
    }
  }
  return nullptr;
}

TEST(DesktopScope, AStepOnAnApplicationTheUserDidNotApproveIsStopped) {
  if (!in_x_session()) GTEST_SKIP() << "needs the X session of scripts/x11-session";
  TempDir programs;
  const auto other = programs.path() / "kovra-other-app";
  std::filesystem::copy_file(KOVRA_FIXTURE_PROGRAM, other);
  desktop_testing::Child other_app({other.string()});
  ASSERT_TRUE(desktop_testing::wait_for_window("Kovra fixture"));
  desktop_testing::Child switcher({KOVRA_FIXTURE_PROGRAM, "switcher"});
  ASSERT_TRUE(desktop_testing::wait_for_window("Kovra switcher"));

  InstalledRuntime installed;
  FakeProvider provider;
  RunSession session(std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                                      installed.program().string()),
                     installed.data_dir(), provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  session.program().send(request("c", "native.connect"));
  ASSERT_TRUE(desktop_testing::press_accessible_button("kovra-consent-dialog", "Share"));
  auto connected = session.reply_to("c");
  ASSERT_TRUE(connected && connected->as_object().contains("result")) << (connected ? json::to_string(*connected) : "");
  ASSERT_EQ(std::system("xdotool search --name '^Kovra switcher$' windowactivate --sync >/dev/null 2>&1"), 0);

  provider.push(FakeReply::events(call_frames("resp_1", {{"d1", "desktop_observe", json::Object{}}})));
  provider.push([](const RecordedRequest& request) {
    auto seen = call_output(request.body, "d1");
    // The other application's own button shows once its window is the one in front; the second
    // wait lets the runner take that window in before the key step.
    const json::Object arrived{{"kind", "wait"}, {"appears", "Press me"}, {"seconds", 20}};
    json::Array steps{json::Object{{"kind", "press"}, {"id", button_id(seen ? *seen : json::Value(), "Show fixture")}},
                      arrived, arrived, json::Object{{"kind", "key"}, {"keys", "enter"}}};
    return FakeReply::events(call_frames(
        "resp_2", {{"d2", "desktop_action", json::Object{{"steps", std::move(steps)}, {"observe", "none"}}}}));
  });
  provider.push(FakeReply::events(answer_frames("resp_3", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Scope\"})"})));

  auto params = RunSession::start_params("Show the fixture and confirm", std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  // A model without vision is offered no waits.
  params["settings"].as_object()["supports_vision"] = true;
  params["permissions"].as_object()["desktop"] = true;
  params["permissions"].as_object()["mode"] = "supervised";
  auto started = session.start(params);
  ASSERT_TRUE(started) << session.program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  const std::string conversation_id(started->at("conversation_id").as_string());

  // The person approves the one question, as it was put.
  auto asked = session.read_until([&run_id](const json::Value& l) {
    const auto* event = l.as_object().if_contains("event");
    return event != nullptr && event->at("run_id") == json::Value(run_id) &&
           (event->at("kind") == "approval.required" || event->at("kind") == "run.finished");
  }, std::chrono::seconds(60));
  std::string outputs;
  for (const auto& r : provider.requests()) {
    if (auto seen = call_output(r.body, "d2")) outputs = json::to_string(*seen);
  }
  ASSERT_TRUE(asked && asked->at("event").at("kind") == "approval.required")
      << (asked ? json::to_string(*asked) : "") << outputs << session.program().stderr_text();
  session.program().send(request("e", "conversation.execution", json::Object{{"id", conversation_id}}));
  auto execution = session.reply_to("e");
  ASSERT_TRUE(execution && execution->at("result").at("approval").is_object())
      << (execution ? json::to_string(*execution) : "");
  const auto& approval = execution->at("result").at("approval");
  const std::string needs = json::to_string(approval.at("action").at("needs"));
  EXPECT_NE(needs.find(R"("id":"kovra-gtk-fixture")"), std::string::npos) << needs;
  EXPECT_EQ(needs.find("kovra-other-app"), std::string::npos) << needs;
  EXPECT_EQ(needs.find("null"), std::string::npos) << needs;  // every step's application was known
  EXPECT_EQ(approval.at("action").at("rememberable"), true);
  session.program().send(
      request("a", "approval.resolve", json::Object{{"approval_id", approval.at("id")}, {"approved", true}}));
  ASSERT_TRUE(session.reply_to("a"));
  ASSERT_TRUE(session.event_of(run_id, "run.finished", std::chrono::seconds(90))) << session.program().stderr_text();

  std::optional<json::Value> acted;
  for (const auto& r : provider.requests()) {
    if (!acted) acted = call_output(r.body, "d2");
  }
  ASSERT_TRUE(acted) << session.program().stderr_text();
  const auto* listed = steps_in(*acted);
  ASSERT_TRUE(listed != nullptr && listed->size() == 4U) << json::to_string(*acted);
  const auto& steps = *listed;
  EXPECT_EQ(steps[0].at("status"), "done") << json::to_string(*acted);
  EXPECT_EQ(steps[2].at("status"), "done") << json::to_string(*acted);
  EXPECT_EQ(steps[3].at("status"), "stopped") << json::to_string(*acted);
  EXPECT_EQ(steps[3].at("reason"), "This step would act on kovra-other-app, which the user has not approved for it.")
      << json::to_string(*acted);
}

}  // namespace
}  // namespace kovra::e2e
