// A whole run that uses the shared screen: after the person shared it (native.connect), the model
// (the loopback provider) observes a real GTK 3 application, presses a button, writes a text and
// chooses from a combo box's popup list in one batch, and observes again to read what changed.

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "desktop/installed_runtime.hpp"
#include "desktop_session.hpp"
#include "e2e/run_session.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

// Every string inside a JSON value.
void strings_in(const json::Value& v, std::vector<std::string>& out) {
  if (v.is_string()) out.emplace_back(v.as_string());
  if (v.is_array()) {
    for (const auto& e : v.as_array()) strings_in(e, out);
  }
  if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) strings_in(e, out);
  }
}

// The id of the first control line with this role and name, as the model reads the lines.
std::string id_of(const json::Value& output, const std::string& role, const std::string& name) {
  std::vector<std::string> lines;
  strings_in(output, lines);
  // Without a name, the first control of the role.
  const std::string wanted = name.empty() ? " " + role : " " + role + " \"" + name + "\"";
  for (const auto& line : lines) {
    const auto at = line.find(wanted);
    if (at != std::string::npos && line.find(' ') == at) return line.substr(0, at);
  }
  return "";
}

// What a failed run reported (its notice says why), from the events read so far.
std::string failure_of(const RunSession& session) {
  for (const auto& event : session.events_seen()) {
    if (event.at("kind") == "run.failure") return json::to_string(event.at("data"));
  }
  return "";
}

std::string lines_of(const json::Value& output) {
  std::vector<std::string> lines;
  strings_in(output, lines);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The fixture application in front, the runtime started from its installed place and the screen
// shared through the consent dialog.
class DesktopRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_x_session()) GTEST_SKIP() << "needs the X session of scripts/x11-session";
    fixture = std::make_unique<desktop_testing::Child>(std::vector<std::string>{KOVRA_FIXTURE_PROGRAM});
    ASSERT_TRUE(desktop_testing::wait_for_window("Kovra fixture"));
    session = std::make_unique<RunSession>(
        std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                         installed.program().string()),
        installed.data_dir(), provider);
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
    session->program().send(request("c", "native.connect"));
    ASSERT_TRUE(desktop_testing::press_accessible_button("kovra-consent-dialog", "Share"));
    auto connected = session->reply_to("c");
    ASSERT_TRUE(connected && connected->as_object().contains("result"))
        << (connected ? json::to_string(*connected) : "");
    ASSERT_EQ(std::system("xdotool search --name 'Kovra fixture' windowactivate --sync >/dev/null 2>&1"), 0);
  }

  // Runs the pushed turns to the end; the run must complete.
  void run_to_end() {
    auto params = RunSession::start_params("Use the fixture", std::string(kFirstRequest));
    params["settings"].as_object()["supports_tools"] = true;
    params["permissions"].as_object()["desktop"] = true;
    params["permissions"].as_object()["mode"] = "full_access";
    auto started = session->start(params);
    ASSERT_TRUE(started) << session->program().stderr_text();
    const std::string run_id(started->at("run_id").as_string());
    auto finished = session->event_of(run_id, "run.finished");
    ASSERT_TRUE(finished) << session->program().stderr_text();
    EXPECT_EQ(finished->at("event").at("data").at("status"), "completed") << failure_of(*session);
  }

  // The outputs the model was sent for these calls, in order; none for a call never answered.
  std::vector<std::optional<json::Value>> outputs(const std::vector<std::string>& calls) const {
    std::vector<std::optional<json::Value>> out(calls.size());
    for (const auto& r : provider.requests()) {
      for (std::size_t i = 0; i < calls.size(); ++i) {
        if (!out[i]) out[i] = call_output(r.body, calls[i]);
      }
    }
    return out;
  }

  std::unique_ptr<desktop_testing::Child> fixture;
  InstalledRuntime installed;
  FakeProvider provider;
  std::unique_ptr<RunSession> session;
};

TEST_F(DesktopRun, ObservesPressesWritesSelectsAndReadsTheResult) {
  provider.push(FakeReply::events(call_frames("resp_1", {{"call_1", "desktop_observe", json::Object{}}})));
  provider.push([](const RecordedRequest& request) {
    auto seen = call_output(request.body, "call_1");
    json::Value output = seen ? *seen : json::Value(nullptr);
    json::Array steps{
        json::Object{{"kind", "press"}, {"id", id_of(output, "button", "Press me")}},
        json::Object{{"kind", "set_text"}, {"id", id_of(output, "text field", "Name entry")}, {"text", "Xin chào"}},
        json::Object{{"kind", "select"}, {"id", id_of(output, "combo box", "")}, {"option", "Green"}}};
    return FakeReply::events(call_frames(
        "resp_2", {{"call_2", "desktop_action", json::Object{{"steps", std::move(steps)}, {"observe", "none"}}}}));
  });
  provider.push(FakeReply::events(call_frames("resp_3", {{"call_3", "desktop_observe", json::Object{}}})));
  provider.push(FakeReply::events(answer_frames("resp_4", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Desktop\"})"})));

  run_to_end();

  const auto requests = provider.requests();
  ASSERT_FALSE(requests.empty());
  const auto offered = declared_tools(requests.front().body);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "desktop_observe"), offered.end());
  EXPECT_NE(std::find(offered.begin(), offered.end(), "desktop_action"), offered.end());
  const auto seen = outputs({"call_1", "call_2", "call_3"});
  const auto& [first, acted, second] = std::tie(seen[0], seen[1], seen[2]);
  ASSERT_TRUE(first && acted && second);
  EXPECT_NE(id_of(*first, "button", "Press me"), "") << lines_of(*first);
  const std::string receipts = json::to_string(*acted);
  EXPECT_NE(receipts.find(R"("completed":true)"), std::string::npos) << receipts;
  EXPECT_EQ(receipts.find(R"("status":"stopped")"), std::string::npos) << receipts;
  const std::string after = lines_of(*second);
  EXPECT_NE(after.find("button \"Pressed 1\""), std::string::npos) << after;
  EXPECT_NE(after.find("value=\"Xin chào\""), std::string::npos) << after;
  EXPECT_NE(after.find("combo box \"Green\""), std::string::npos) << after;
}

// A run whose desktop tool finds no screen shared asks the person through the consent dialog and
// waits for the answer: a cancelled dialog refuses the tool with the setup failure the person can
// act on; a shared screen lets the tool go on in the same call. Both waits are announced as a pair
// of events.
TEST(DesktopRunUnshared, AsksForTheScreenAndWaitsForTheAnswer) {
  if (!in_x_session()) GTEST_SKIP() << "needs the X session of scripts/x11-session";
  desktop_testing::Child fixture({KOVRA_FIXTURE_PROGRAM});
  ASSERT_TRUE(desktop_testing::wait_for_window("Kovra fixture"));
  struct Case {
    std::string button;
    std::vector<std::string> expected;  // texts of the tool's output
    bool connected;
  };
  const Case cases[] = {
      {"Cancel",
       {R"("code":"device_consent_cancelled")", "Chưa hoàn tất cấp quyền",
        "Yêu cầu chia sẻ màn hình đã đóng. Bạn có thể gửi lại công việc khi sẵn sàng cấp quyền."},
       false},
      {"Share", {"button \"Press me\""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    InstalledRuntime installed;
    FakeProvider provider;
    RunSession session(std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                                        installed.program().string()),
                       installed.data_dir(), provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    provider.push(FakeReply::events(call_frames("resp_1", {{"call_1", "desktop_observe", json::Object{}}})));
    provider.push(FakeReply::events(answer_frames("resp_2", {"Done."})));
    provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Unshared\"})"})));
    auto params = RunSession::start_params("Look at the screen", std::string(kFirstRequest));
    params["settings"].as_object()["supports_tools"] = true;
    params["permissions"].as_object()["desktop"] = true;
    auto started = session.start(params);
    ASSERT_TRUE(started) << session.program().stderr_text();
    const std::string run_id(started->at("run_id").as_string());
    auto required = session.event_of(run_id, "device.permission.required");
    ASSERT_TRUE(required) << session.program().stderr_text();
    EXPECT_EQ(required->at("event").at("data"), (json::Object{{"device", "computer"}}));
    ASSERT_TRUE(desktop_testing::press_accessible_button("kovra-consent-dialog", c.button));
    auto finished = session.event_of(run_id, "device.permission.finished");
    ASSERT_TRUE(finished) << session.program().stderr_text();
    EXPECT_EQ(finished->at("event").at("data"), (json::Object{{"connected", c.connected}}));
    ASSERT_TRUE(session.event_of(run_id, "run.finished"));
    std::optional<json::Value> output;
    for (const auto& r : provider.requests()) {
      if (!output) output = call_output(r.body, "call_1");
    }
    ASSERT_TRUE(output);
    const std::string text = json::to_string(*output) + "\n" + lines_of(*output);
    for (const auto& e : c.expected) EXPECT_NE(text.find(e), std::string::npos) << text;
  }
}

// The keyboard steps against the helper's real input: text typed into the focused entry, a chord
// that selects it, copy (whose result is the text), and paste of a text of the step's own; then a
// choice from the window's File menu, whose popup opens only when the menu is pressed.
TEST_F(DesktopRun, TypesKeysCopiesPastesAndChoosesFromAMenu) {
  provider.push(FakeReply::events(call_frames("resp_1", {{"call_1", "desktop_observe", json::Object{}}})));
  provider.push([](const RecordedRequest& request) {
    auto seen = call_output(request.body, "call_1");
    const json::Value output = seen ? *seen : json::Value(nullptr);
    json::Array steps{json::Object{{"kind", "type"}, {"text", "Ada"}},
                      json::Object{{"kind", "key"}, {"keys", "ctrl+a"}},
                      json::Object{{"kind", "copy"}},
                      json::Object{{"kind", "key"}, {"keys", "end"}},
                      json::Object{{"kind", "paste"}, {"text", " Byron"}},
                      json::Object{{"kind", "select"}, {"id", id_of(output, "menu", "File")}, {"option", "Rename button"}}};
    return FakeReply::events(call_frames(
        "resp_2", {{"call_2", "desktop_action", json::Object{{"steps", std::move(steps)}, {"observe", "none"}}}}));
  });
  provider.push(FakeReply::events(call_frames("resp_3", {{"call_3", "desktop_observe", json::Object{}}})));
  provider.push(FakeReply::events(answer_frames("resp_4", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Keys\"})"})));
  run_to_end();

  const auto seen = outputs({"call_1", "call_2", "call_3"});
  ASSERT_TRUE(seen[0] && seen[1] && seen[2]);
  EXPECT_NE(id_of(*seen[0], "menu", "File"), "") << lines_of(*seen[0]);
  const std::string receipts = json::to_string(*seen[1]);
  EXPECT_NE(receipts.find(R"("completed":true)"), std::string::npos) << receipts;
  EXPECT_NE(receipts.find(R"("Ada")"), std::string::npos) << receipts;
  const std::string after = lines_of(*seen[2]);
  EXPECT_NE(after.find("value=\"Ada Byron\""), std::string::npos) << after;
  EXPECT_NE(after.find("button \"Renamed\""), std::string::npos) << after;
}

}  // namespace
}  // namespace kovra::e2e
