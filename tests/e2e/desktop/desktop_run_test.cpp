// A whole run that uses the shared screen: after the person shared it (native.connect), the model
// (the loopback provider) observes a real GTK 3 application, presses a button, writes a text and
// chooses from a combo box's popup list in one batch, and observes again to read what changed.
// Also one supervised run that acts on all three outside surfaces (headless Chromium, the shared
// screen, an MCP server of npm) under the person's approvals, journaled step by step.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

#include "desktop/installed_runtime.hpp"
#include "desktop/observed_controls.hpp"
#include "desktop_session.hpp"
#include "e2e/chromium_peer.hpp"
#include "e2e/mcp_runtime.hpp"
#include "e2e/run_session.hpp"
#include "kovra/base/base64.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

// What a failed run reported (its notice says why), from the events read so far.
std::string failure_of(const RunSession& session) {
  for (const auto& event : session.events_seen()) {
    if (event.at("kind") == "run.failure") return json::to_string(event.at("data"));
  }
  return "";
}

// The window record with this title, as the model reads the windows of an observation.
const json::Object* window_of(const json::Value& v, const std::string& title) {
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (const auto* found = window_of(e, title)) return found;
    }
  }
  if (!v.is_object()) return nullptr;
  const auto& o = v.as_object();
  if (o.contains("id") && o.contains("title") && o.at("title") == json::Value(title)) return &o;
  for (const auto& [k, e] : o) {
    if (const auto* found = window_of(e, title)) return found;
  }
  return nullptr;
}

std::string lines_of(const json::Value& output) {
  std::vector<std::string> lines;
  strings_in(output, lines);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The first member of this name inside a JSON value.
const json::Value* member_in(const json::Value& v, std::string_view name) {
  if (v.is_object()) {
    if (const auto* found = v.as_object().if_contains(name)) return found;
    for (const auto& [k, e] : v.as_object()) {
      if (const auto* found = member_in(e, name)) return found;
    }
  }
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (const auto* found = member_in(e, name)) return found;
    }
  }
  return nullptr;
}

// The `screen` an observation reported, as "W x H".
std::string screen_of(const json::Value& output) {
  const auto* screen = member_in(output, "screen");
  if (screen == nullptr || !screen->is_object()) return "none";
  const auto* width = screen->as_object().if_contains("width");
  const auto* height = screen->as_object().if_contains("height");
  if (width == nullptr || height == nullptr) return json::to_string(*screen);
  return json::to_string(*width) + " x " + json::to_string(*height);
}

// The size of the last JPEG image a request to the model carries, as "W x H": the frame header's.
std::string last_image_size(const std::string& body) {
  const std::string marker = "data:image/jpeg;base64,";
  const auto at = body.rfind(marker);
  if (at == std::string::npos) return "none";
  const auto start = at + marker.size();
  const auto bytes = base64::decode_strict(body.substr(start, body.find('"', start) - start));
  if (!bytes) return "undecodable";
  const auto& b = *bytes;
  for (std::size_t i = 2; i + 9 < b.size();) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return "no frame header";
    const auto marker_byte = static_cast<unsigned char>(b[i + 1]);
    const auto u16 = [&](std::size_t k) {
      return static_cast<unsigned char>(b[k]) << 8 | static_cast<unsigned char>(b[k + 1]);
    };
    if (marker_byte == 0xC0 || marker_byte == 0xC2)
      return std::to_string(u16(i + 7)) + " x " + std::to_string(u16(i + 5));
    i += 2 + u16(i + 2);
  }
  return "no frame header";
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
        std::make_unique<RuntimeProcess>(std::vector<std::string>{}, environment(), installed.program().string()),
        installed.data_dir(), provider, init());
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
    session->program().send(request("c", "native.connect"));
    ASSERT_TRUE(desktop_testing::press_accessible_button("kovra-consent-dialog", "Share"));
    auto connected = session->reply_to("c");
    ASSERT_TRUE(connected && connected->as_object().contains("result"))
        << (connected ? json::to_string(*connected) : "");
    ASSERT_EQ(std::system("xdotool search --name 'Kovra fixture' windowactivate --sync >/dev/null 2>&1"), 0);
  }

  // Members added to `runtime.init`.
  virtual json::Object init() const { return {}; }
  // Variables added to the runtime's environment.
  virtual std::vector<std::string> environment() const { return {}; }

  // Runs the pushed turns to the end; the run must complete. A model with vision is offered the
  // steps on screenshot pixels and waits.
  void run_to_end(bool vision = false) {
    auto params = RunSession::start_params("Use the fixture", std::string(kFirstRequest));
    params["settings"].as_object()["supports_tools"] = true;
    params["settings"].as_object()["supports_vision"] = vision;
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
  // The model is told the screen is shared, as it is (the live state is JSON text inside the JSON).
  EXPECT_NE(requests.front().body.find(R"(desktop_connected\":true)"), std::string::npos) << requests.front().body;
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
  // The run used the screen alone and no app approval is remembered: its end gave the screen back.
  session->program().send(request("s", "native.status"));
  auto status = session->reply_to("s");
  ASSERT_TRUE(status && status->as_object().contains("result")) << (status ? json::to_string(*status) : "");
  EXPECT_EQ(status->at("result").at("connected"), false);
}

// A screenshot of the shared screen that a model with vision saw is kept as the run's
// observation: the model publishes it into the conversation by its id.
TEST_F(DesktopRun, AScreenshotTheModelSawIsPublishedByItsObservation) {
  provider.push(FakeReply::events(
      call_frames("resp_1", {{"call_1", "desktop_observe", json::Object{{"include", "screenshot"}}}})));
  provider.push([](const RecordedRequest& request) {
    const auto seen = call_output(request.body, "call_1");
    const auto* data = seen ? seen->as_object().if_contains("data") : nullptr;
    const auto* fields = data != nullptr ? data->if_object() : nullptr;
    const auto* id = fields != nullptr ? fields->if_contains("observation_id") : nullptr;
    // The file's name says the screenshot's format, which the published resource is checked against.
    const auto* type = fields != nullptr ? fields->if_contains("content_type") : nullptr;
    const std::string format = type != nullptr && type->is_string() ? std::string(type->as_string()) : "";
    const std::string name = format == "image/jpeg"   ? "screen.jpg"
                             : format == "image/webp" ? "screen.webp"
                                                      : "screen.png";
    const json::Value wanted = json::Object{{"observation_id", id != nullptr ? *id : json::Value("none")},
                                            {"name", name}};
    return FakeReply::events(call_frames("resp_2", {{"call_2", "conversation_publish", wanted}}));
  });
  provider.push(FakeReply::events(answer_frames("resp_3", {"Attached the screen."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Screen\"})"})));
  auto params = RunSession::start_params("Attach a picture of the screen", std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  params["settings"].as_object()["supports_vision"] = true;
  params["permissions"].as_object()["desktop"] = true;
  params["permissions"].as_object()["mode"] = "full_access";
  auto started = session->start(params);
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  ASSERT_TRUE(session->event_of(run_id, "run.finished")) << session->program().stderr_text();

  const auto seen = outputs({"call_1", "call_2"});
  ASSERT_TRUE(seen[0] && seen[1]);
  EXPECT_TRUE(seen[0]->at("data").at("observation_id").is_string()) << json::to_string(*seen[0]);
  EXPECT_EQ(seen[1]->at("outcome"), json::Value("succeeded")) << json::to_string(*seen[1]);
  EXPECT_EQ(seen[1]->at("data").at("status"), json::Value("published")) << json::to_string(*seen[1]);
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

// The keyboard steps against the helper's real input: a copy with nothing selected, which leaves
// the clipboard as it was and fails; then text typed into the focused entry, a chord that selects
// it, copy (whose result is the text), and paste of a text of the step's own; then a choice from
// the window's File menu, whose popup opens only when the menu is pressed.
TEST_F(DesktopRun, TypesKeysCopiesPastesAndChoosesFromAMenu) {
  provider.push(FakeReply::events(call_frames("resp_1", {{"call_1", "desktop_observe", json::Object{}}})));
  provider.push(FakeReply::events(call_frames(
      "resp_2", {{"call_0", "desktop_action",
                  json::Object{{"steps", json::Array{json::Object{{"kind", "copy"}}}}, {"observe", "none"}}}})));
  provider.push([](const RecordedRequest& request) {
    auto seen = call_output(request.body, "call_1");
    const json::Value output = seen ? *seen : json::Value(nullptr);
    json::Array steps{
        json::Object{{"kind", "type"}, {"text", "Ada"}},
        json::Object{{"kind", "key"}, {"keys", "ctrl+a"}},
        json::Object{{"kind", "copy"}},
        json::Object{{"kind", "key"}, {"keys", "end"}},
        json::Object{{"kind", "paste"}, {"text", " Byron"}},
        json::Object{{"kind", "select"}, {"id", id_of(output, "menu", "File")}, {"option", "Rename button"}}};
    return FakeReply::events(call_frames(
        "resp_3", {{"call_2", "desktop_action", json::Object{{"steps", std::move(steps)}, {"observe", "none"}}}}));
  });
  provider.push(FakeReply::events(call_frames("resp_4", {{"call_3", "desktop_observe", json::Object{}}})));
  provider.push(FakeReply::events(answer_frames("resp_5", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Keys\"})"})));
  run_to_end();

  const auto seen = outputs({"call_1", "call_0", "call_2", "call_3"});
  ASSERT_TRUE(seen[0] && seen[1] && seen[2] && seen[3]);
  EXPECT_NE(id_of(*seen[0], "menu", "File"), "") << lines_of(*seen[0]);
  const std::string unchanged = json::to_string(*seen[1]);
  EXPECT_NE(unchanged.find("copy did not change the clipboard; select the text first."), std::string::npos)
      << unchanged;
  const std::string receipts = json::to_string(*seen[2]);
  EXPECT_NE(receipts.find(R"("completed":true)"), std::string::npos) << receipts;
  EXPECT_NE(receipts.find(R"("Ada")"), std::string::npos) << receipts;
  const std::string after = lines_of(*seen[3]);
  EXPECT_NE(after.find("value=\"Ada Byron\""), std::string::npos) << after;
  EXPECT_NE(after.find("button \"Renamed\""), std::string::npos) << after;
}

// Pointer steps against the helper's real input, in the fixture's pointer window: a click at
// screenshot pixels with Control held, a double click and a right click aimed at controls by
// their ids. A double click on a control holds no keys even when the step names some. Each pad
// tells the last press it got.
TEST_F(DesktopRun, ClicksByIdAndAtPixelsWithAModifierHeld) {
  desktop_testing::Child pads({KOVRA_FIXTURE_PROGRAM, "pointer"});
  ASSERT_TRUE(desktop_testing::wait_for_window("Kovra pointer"));
  ASSERT_EQ(std::system("xdotool search --name '^Kovra pointer$' windowactivate --sync >/dev/null 2>&1"), 0);
  const auto pad = desktop_testing::button_extents("kovra-gtk-fixture", "Pointer pad 1");
  ASSERT_TRUE(pad);
  // The screenshot of the 1920 x 1080 screen is 1280 pixels wide.
  const double scale = 1280.0 / 1920.0;
  const double x = (pad->x + pad->width / 2.0) * scale;
  const double y = (pad->y + pad->height / 2.0) * scale;
  provider.push(FakeReply::events(
      call_frames("resp_1", {{"call_1", "desktop_observe", json::Object{{"include", "both"}}}})));
  provider.push([x, y](const RecordedRequest& request) {
    auto seen = call_output(request.body, "call_1");
    const json::Value output = seen ? *seen : json::Value(nullptr);
    json::Array steps{
        json::Object{{"kind", "click"}, {"x", x}, {"y", y}, {"modifiers", json::Array{"ctrl"}}},
        json::Object{{"kind", "double_click"}, {"id", id_of(output, "button", "Pointer pad 2")},
                     {"modifiers", json::Array{"ctrl"}}},
        json::Object{{"kind", "right_click"}, {"id", id_of(output, "button", "Pointer pad 3")}}};
    return FakeReply::events(call_frames(
        "resp_2", {{"call_2", "desktop_action", json::Object{{"steps", std::move(steps)}, {"observe", "none"}}}}));
  });
  provider.push(FakeReply::events(call_frames("resp_3", {{"call_3", "desktop_observe", json::Object{}}})));
  provider.push(FakeReply::events(answer_frames("resp_4", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Pointer\"})"})));
  run_to_end(true);

  const auto seen = outputs({"call_1", "call_2", "call_3"});
  ASSERT_TRUE(seen[0] && seen[1] && seen[2]);
  EXPECT_NE(id_of(*seen[0], "button", "Pointer pad 2"), "") << lines_of(*seen[0]);
  const std::string receipts = json::to_string(*seen[1]);
  EXPECT_NE(receipts.find(R"("completed":true)"), std::string::npos) << receipts;
  const std::string after = lines_of(*seen[2]);
  for (const char* told : {"Pad 1: ctrl click", "Pad 2: double click", "Pad 3: right click"}) {
    EXPECT_NE(after.find(told), std::string::npos) << told << "\n" << after;
  }
}

// The fixture's colours window as an installed application the model can open by its name.
class DesktopOpen : public DesktopRun {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(apps.path() / "applications");
    std::ofstream(apps.path() / "applications" / "kovra-colours.desktop")
        << "[Desktop Entry]\nType=Application\nName=Kovra Colours\nExec=" << KOVRA_FIXTURE_PROGRAM << " colours\n";
    DesktopRun::SetUp();
  }
  void TearDown() override {
    // What open started outlives the tool, as it should; the test ends it by its window's process.
    (void)std::system("pid=$(xdotool search --name '^Kovra colours$' getwindowpid 2>/dev/null | head -n1); "
                      "[ -n \"$pid\" ] && kill \"$pid\"");
  }
  std::vector<std::string> environment() const override { return {"XDG_DATA_HOME=" + apps.path().string()}; }

  TempDir apps;
};

// An application opened by its name, then a wait for its window while it starts: the wait looks
// again and again at a screen whose new application may not answer yet, and ends once the window
// is there (part of its title, in another case). The next look shows the new window in front;
// focus_window brings the fixture's window back.
TEST_F(DesktopOpen, OpensAnApplicationWaitsForItsWindowAndFocusesBack) {
  json::Array steps{json::Object{{"kind", "open"}, {"target", "kovra colours"}},
                    json::Object{{"kind", "wait"}, {"appears", "KOVRA COLOUR"}, {"seconds", 20}}};
  provider.push(FakeReply::events(call_frames(
      "resp_1", {{"call_1", "desktop_action", json::Object{{"steps", std::move(steps)}, {"observe", "none"}}}})));
  provider.push(FakeReply::events(call_frames("resp_2", {{"call_2", "desktop_observe", json::Object{}}})));
  provider.push([](const RecordedRequest& request) {
    auto seen = call_output(request.body, "call_2");
    const auto* fixture = seen ? window_of(*seen, "Kovra fixture") : nullptr;
    const json::Value id = fixture != nullptr ? fixture->at("id") : json::Value("none");
    json::Array back{json::Object{{"kind", "focus_window"}, {"window", id}}};
    return FakeReply::events(call_frames(
        "resp_3", {{"call_3", "desktop_action", json::Object{{"steps", std::move(back)}, {"observe", "none"}}}}));
  });
  provider.push(FakeReply::events(call_frames("resp_4", {{"call_4", "desktop_observe", json::Object{}}})));
  provider.push(FakeReply::events(answer_frames("resp_5", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Open\"})"})));
  run_to_end(true);

  const auto seen = outputs({"call_1", "call_2", "call_3", "call_4"});
  ASSERT_TRUE(seen[0] && seen[1] && seen[2] && seen[3]);
  const std::string receipts = json::to_string(*seen[0]);
  EXPECT_NE(receipts.find(R"("completed":true)"), std::string::npos) << receipts;
  const auto* opened = window_of(*seen[1], "Kovra colours");
  ASSERT_NE(opened, nullptr) << json::to_string(*seen[1]);
  EXPECT_EQ(opened->at("focused"), true) << json::to_string(*seen[1]);
  EXPECT_NE(json::to_string(*seen[2]).find(R"("completed":true)"), std::string::npos) << json::to_string(*seen[2]);
  const auto* back = window_of(*seen[3], "Kovra fixture");
  ASSERT_NE(back, nullptr) << json::to_string(*seen[3]);
  EXPECT_EQ(back->at("focused"), true) << json::to_string(*seen[3]);
}

const std::string kEverything =
    std::string(KOVRA_MCP_PEERS) + "/@modelcontextprotocol/server-everything/dist/index.js";
constexpr std::string_view kEverythingId = "6ec0bd7f-11c0-43da-975e-2a8ad9ebae0b";

// The shared screen as above, with the browser extension's listener open and an MCP server added.
class SurfacesRun : public DesktopRun {
 protected:
  json::Object init() const override {
    return json::Object{{"extension_origins", json::Array{json::Value(kExtensionOrigin)}}};
  }

  // One request's result; the vault lines met on the way are answered from `vault`.
  json::Value call(std::string_view method, json::Value params = json::Object{}) {
    const std::string id = "s" + std::to_string(++counter);
    session->program().send(request(id, method, std::move(params)));
    for (;;) {
      auto line = session->read_until([&](const json::Value& l) {
        const auto& object = l.as_object();
        const auto* reply_id = object.if_contains("id");
        return object.contains("secret_request") || (reply_id != nullptr && *reply_id == json::Value(id));
      });
      if (!line) return nullptr;
      const auto& object = line->as_object();
      if (const auto* secret = object.if_contains("secret_request")) {
        answer_vault(secret->as_object());
        continue;
      }
      EXPECT_TRUE(object.contains("result")) << method << ": " << json::to_string(*line);
      return object.contains("result") ? object.at("result") : json::Value(nullptr);
    }
  }

  void answer_vault(const json::Object& secret) {
    session->program().send(
        request("v" + std::to_string(++counter), "mcp.secret.resolve", vault_answer(vault, secret)));
  }

  // The extension's native host is in once the system status says the browser is connected.
  bool connect_extension() {
    call("browser.connect", json::Object{{"mode", "extension"}, {"channel", "chrome"}});
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto status = call("bootstrap");
      if (status.is_object() && status.at("browser").at("connected") == json::Value(true)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // The reference server over stdio; the id of its tool that starts or stops its log messages (a
  // tool that changes something, so a supervised task asks).
  std::string connect_everything() {
    json::Object transport{{"transport", "stdio"}, {"command", KOVRA_NODE},
                           {"args", json::Array{json::Value(kEverything), "stdio"}}, {"cwd", "/"}};
    json::Object config{{"id", kEverythingId}, {"name", "Everything"}, {"revision", ""},
                        {"transport", std::move(transport)}};
    call("mcp.add", json::Object{{"config", std::move(config)}});
    auto listing = call("mcp.connect", json::Object{{"connection_id", kEverythingId}});
    if (!listing.is_array() || listing.as_array().empty()) return "";
    for (const auto& tool : listing.at(0).at("tools").as_array()) {
      if (tool.at("name") == "toggle-simulated-logging") return std::string(tool.at("id").as_string());
    }
    return "";
  }

  // Approves every question of the run until it ends; answers what each question showed.
  std::vector<json::Value> approve_until_finished(const std::string& run_id, const std::string& conversation_id) {
    std::vector<json::Value> shown;
    for (;;) {
      auto line = session->read_until([&run_id](const json::Value& l) {
        const auto* event = l.as_object().if_contains("event");
        if (event == nullptr || event->at("run_id") != json::Value(run_id)) return false;
        return event->at("kind") == "approval.required" || event->at("kind") == "run.finished";
      }, std::chrono::seconds(60));
      if (!line || line->at("event").at("kind") == "run.finished") return shown;
      const auto pending = call("conversation.execution", json::Object{{"id", conversation_id}});
      const auto& approval = pending.at("approval");
      if (!approval.is_object()) continue;
      shown.push_back(approval.at("action"));
      call("approval.resolve", json::Object{{"approval_id", approval.at("id")}, {"approved", true}});
    }
  }

  std::map<std::string, json::Value> vault;
  int counter = 0;
};

TEST_F(SurfacesRun, BrowserDesktopAndMcpCallsAskTheirQuestionsAndAreJournaled) {
  if (!ChromiumPeer::installed()) GTEST_SKIP() << "Chromium is not installed";
  if (std::string(KOVRA_NODE).empty() || !std::filesystem::exists(kEverything)) GTEST_SKIP() << "no MCP test server";
  ChromiumPeer* browser = ChromiumPeer::shared(installed.data_dir() / "bridge" / "extension.json");
  ASSERT_NE(browser, nullptr);
  ASSERT_TRUE(connect_extension()) << session->program().stderr_text();
  ASSERT_EQ(json::to_string(call("account.session", json::Object{{"identity", "person@example.com"}})),
            R"({"connected":true})");
  const std::string toggle = connect_everything();
  ASSERT_FALSE(toggle.empty());
  const std::string page = browser->pages().url("/form.html");

  auto browser_call = [](std::string id, json::Object step) {
    return ModelCall{std::move(id), "browser_action", json::Object{{"steps", json::Array{std::move(step)}}}};
  };
  provider.push(FakeReply::events(call_frames("resp_1", {browser_call("b1", {{"kind", "navigate"}, {"url", page}})})));
  provider.push(FakeReply::events(
      call_frames("resp_2", {browser_call("b2", {{"kind", "set_text"}, {"id", "e1"}, {"text", "Ada"}})})));
  provider.push(FakeReply::events(call_frames("resp_3", {{"d1", "desktop_observe", json::Object{}}})));
  provider.push([](const RecordedRequest& request) {
    auto seen = call_output(request.body, "d1");
    const std::string button = id_of(seen ? *seen : json::Value(), "button", "Press me");
    json::Array steps{json::Object{{"kind", "press"}, {"id", button}}};
    return FakeReply::events(call_frames(
        "resp_4", {{"d2", "desktop_action", json::Object{{"steps", std::move(steps)}, {"observe", "none"}}}}));
  });
  provider.push(FakeReply::events(call_frames("resp_5", {{"s1", "tool_search", json::Object{{"query", toggle}}}})));
  provider.push(FakeReply::events(call_frames("resp_6", {{"m1", toggle, json::Object{}}})));
  provider.push(FakeReply::events(answer_frames("resp_7", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Surfaces\"})"})));

  auto params = RunSession::start_params("Fill the form, press the button, start the log", std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  params["permissions"].as_object()["desktop"] = true;
  auto started = session->start(params);
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  const auto shown = approve_until_finished(run_id, std::string(started->at("conversation_id").as_string()));

  // Each surface's question as the person saw it: the browser's and the desktop's batches with
  // their steps and needs, the MCP call with the tool as the catalogue knows it.
  std::vector<std::string> drivers;
  for (const auto& question : shown) drivers.emplace_back(question.at("driver").as_string());
  ASSERT_EQ(drivers, (std::vector<std::string>{"browser", "desktop", "mcp"}))
      << ::testing::PrintToString(drivers) << failure_of(*session) << session->program().stderr_text();
  EXPECT_EQ(shown[1].at("kind"), "sequence");
  EXPECT_EQ(shown[1].at("target_label"), "Màn hình đã cấp quyền");
  EXPECT_EQ(shown[1].at("step_labels").as_array().size(), 1U) << json::to_string(shown[1]);
  // The press acts on the fixture, which the person can approve for good.
  EXPECT_EQ(shown[1].at("rememberable"), true) << json::to_string(shown[1]);
  EXPECT_EQ(shown[2].at("target"), "toggle-simulated-logging");
  EXPECT_EQ(shown[2].at("kind"), "call");
  EXPECT_EQ(shown[2].at("connection_name"), "Everything");
  EXPECT_EQ(shown[2].at("observation_id"), json::Value(toggle));
  EXPECT_EQ(shown[2].at("value"), "{}") << json::to_string(shown[2]);

  // The model saw each call carried out.
  std::map<std::string, json::Value> outputs;
  for (const auto& r : provider.requests()) {
    for (const char* id : {"b2", "d2", "m1"}) {
      if (auto out = call_output(r.body, id)) outputs[id] = *out;
    }
  }
  ASSERT_EQ(outputs.size(), 3U);
  EXPECT_EQ(outputs["b2"].at("data").at("completed"), true) << json::to_string(outputs["b2"]);
  EXPECT_NE(json::to_string(outputs["d2"]).find(R"("completed":true)"), std::string::npos)
      << json::to_string(outputs["d2"]);
  EXPECT_NE(json::to_string(outputs["m1"]).find("Started simulated"), std::string::npos)
      << json::to_string(outputs["m1"]);

  // Each desktop step was the run's activity while it was sent.
  bool device_activity = false;
  for (const auto& event : session->events_seen()) {
    if (event.at("run_id") != json::Value(run_id) || event.at("kind") != "snapshot.changed") continue;
    const std::string data = json::to_string(event.at("data"));
    device_activity = device_activity || data.find("Working on the computer") != std::string::npos;
  }
  EXPECT_TRUE(device_activity);

  // Journaled: every action with its receipt, the batches' steps recorded with theirs; the three
  // questions stored as approved.
  session->program().close_input();
  ASSERT_TRUE(session->program().wait_exit());
  EXPECT_EQ(stored_rows(installed.data_dir(),
                        "SELECT i.tool, json_extract(a.action,'$.driver'), a.status, (SELECT count(*) FROM "
                        "action_steps s WHERE s.invocation_id=a.id AND s.state='recorded' AND s.receipt IS NOT NULL) "
                        "FROM actions a JOIN tool_invocations i ON i.id=a.id WHERE i.run_id='" + run_id +
                            "' ORDER BY i.call_sequence"),
            (std::vector<std::string>{"browser_action|browser|executed|1", "browser_action|browser|executed|1",
                                      "desktop_action|desktop|executed|1", toggle + "|mcp|executed|0"}));
  EXPECT_EQ(stored_rows(installed.data_dir(),
                        "SELECT json_extract(action,'$.driver'), status FROM approvals ORDER BY rowid"),
            (std::vector<std::string>{"browser|approved", "desktop|approved", "mcp|approved"}));
}

}  // namespace
}  // namespace kovra::e2e

namespace kovra::e2e {
namespace {

// What the model is told about the screen's size matches the picture it gets, a region comes back
// zoomed, and the controls of a window without the keyboard focus are found and listed. The
// fixture's window has the focus; the pointer window beside it does not.
TEST_F(DesktopRun, ObservationSizesZoomAndOtherWindows) {
  desktop_testing::Child pads({KOVRA_FIXTURE_PROGRAM, "pointer"});
  ASSERT_TRUE(desktop_testing::wait_for_window("Kovra pointer"));
  ASSERT_EQ(std::system("xdotool search --name '^Kovra fixture$' windowactivate --sync >/dev/null 2>&1"), 0);
  const json::Object region{{"x", 0}, {"y", 0}, {"width", 200}, {"height", 200}};
  provider.push(FakeReply::events(
      call_frames("resp_1", {{"call_1", "desktop_observe", json::Object{{"include", "controls"}}}})));
  provider.push(FakeReply::events(
      call_frames("resp_2", {{"call_2", "desktop_observe", json::Object{{"include", "screenshot"}}}})));
  provider.push(FakeReply::events(call_frames(
      "resp_3", {{"call_3", "desktop_observe", json::Object{{"include", "screenshot"}, {"region", region}}}})));
  provider.push(FakeReply::events(
      call_frames("resp_4", {{"call_4", "desktop_observe", json::Object{{"include", "controls"}}}})));
  provider.push(FakeReply::events(
      call_frames("resp_5", {{"call_5", "desktop_observe", json::Object{{"find", "Pointer pad 2"}}}})));
  provider.push([](const RecordedRequest& request) {
    const auto seen = call_output(request.body, "call_1");
    const auto* window = seen ? window_of(*seen, "Kovra pointer") : nullptr;
    const json::Value id = window != nullptr ? window->at("id") : json::Value("none");
    return FakeReply::events(call_frames(
        "resp_6", {{"call_6", "desktop_observe", json::Object{{"window", id}, {"include", "controls"}}}}));
  });
  provider.push(FakeReply::events(
      call_frames("resp_7", {{"call_7", "desktop_observe", json::Object{{"find", "No such thing"}}}})));
  provider.push(FakeReply::events(answer_frames("resp_8", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Sizes\"})"})));
  run_to_end(true);

  const std::vector<std::string> calls = {"call_1", "call_2", "call_3", "call_4", "call_5", "call_6", "call_7"};
  const auto seen = outputs(calls);
  for (std::size_t i = 0; i < calls.size(); ++i) ASSERT_TRUE(seen[i]) << calls[i];
  // The picture sent with each answer, from the first request that carries it.
  const auto image_after = [&](const std::string& call) {
    for (const auto& r : provider.requests()) {
      if (call_output(r.body, call)) return last_image_size(r.body);
    }
    return std::string("never answered");
  };
  struct Size {
    std::string call, screen, image;
  };
  const std::vector<Size> sizes = {
      {"call_1", "1920 x 1080", ""},        // no screenshot yet: the display
      {"call_2", "1280 x 720", "1280 x 720"},  // the screenshot's size
      {"call_3", "600 x 600", "600 x 600"},    // 300 x 300 screen pixels, magnified twice
      {"call_4", "600 x 600", ""},             // later pixels are those of the zoomed screenshot
  };
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i].call);
    EXPECT_EQ(screen_of(*seen[i]), sizes[i].screen) << json::to_string(*seen[i]);
    if (!sizes[i].image.empty()) {
      EXPECT_EQ(image_after(sizes[i].call), sizes[i].image);
    }
  }
  // The focused window's listing ends with its menu bar, which names its menus.
  EXPECT_NE(lines_of(*seen[0]).find(" menu bar \"File\" steps=select"), std::string::npos) << lines_of(*seen[0]);
  const auto* pointer_window = window_of(*seen[0], "Kovra pointer");
  ASSERT_NE(pointer_window, nullptr) << json::to_string(*seen[0]);
  EXPECT_EQ(pointer_window->if_contains("focused"), nullptr) << json::to_string(*seen[0]);
  EXPECT_NE(id_of(*seen[4], "button", "Pointer pad 2"), "") << lines_of(*seen[4]);
  EXPECT_EQ(id_of(*seen[4], "button", "Press me"), "") << lines_of(*seen[4]);
  for (const char* pad : {"Pointer pad 1", "Pointer pad 2", "Pointer pad 3"}) {
    EXPECT_NE(id_of(*seen[5], "button", pad), "") << pad << "\n" << lines_of(*seen[5]);
  }
  EXPECT_EQ(id_of(*seen[5], "button", "Press me"), "") << lines_of(*seen[5]);
  EXPECT_NE(lines_of(*seen[6]).find("No control named \"No such thing\" was found."), std::string::npos)
      << lines_of(*seen[6]);
}

// A text entry without the keyboard focus takes it when a step names it: a key with its id, then
// typed text, land in it; an entry the next observation shows unfocused takes set_text at once.
TEST_F(DesktopRun, StepsNamingAnUnfocusedEntryFocusItFirst) {
  desktop_testing::Child form({KOVRA_FIXTURE_PROGRAM, "form"});
  ASSERT_TRUE(desktop_testing::wait_for_window("Kovra form"));
  ASSERT_EQ(std::system("xdotool search --name '^Kovra form$' windowactivate --sync >/dev/null 2>&1"), 0);
  provider.push(FakeReply::events(call_frames("resp_1", {{"call_1", "desktop_observe", json::Object{}}})));
  provider.push([](const RecordedRequest& request) {
    auto seen = call_output(request.body, "call_1");
    const json::Value output = seen ? *seen : json::Value(nullptr);
    json::Array steps{
        json::Object{{"kind", "key"}, {"keys", "end"}, {"id", id_of(output, "text field", "Family name")}},
        json::Object{{"kind", "type"}, {"text", "Tran"}}};
    return FakeReply::events(call_frames(
        "resp_2", {{"call_2", "desktop_action", json::Object{{"steps", std::move(steps)}, {"observe", "none"}}}}));
  });
  provider.push(FakeReply::events(call_frames("resp_3", {{"call_3", "desktop_observe", json::Object{}}})));
  provider.push([](const RecordedRequest& request) {
    auto seen = call_output(request.body, "call_3");
    const json::Value output = seen ? *seen : json::Value(nullptr);
    json::Array steps{
        json::Object{{"kind", "set_text"}, {"id", id_of(output, "text field", "Given name")}, {"text", "An"}}};
    return FakeReply::events(call_frames(
        "resp_4", {{"call_4", "desktop_action", json::Object{{"steps", std::move(steps)}, {"observe", "none"}}}}));
  });
  provider.push(FakeReply::events(call_frames("resp_5", {{"call_5", "desktop_observe", json::Object{}}})));
  // The entry without the focus is read back by its id.
  provider.push([](const RecordedRequest& request) {
    auto seen = call_output(request.body, "call_5");
    const json::Value output = seen ? *seen : json::Value(nullptr);
    return FakeReply::events(call_frames(
        "resp_6", {{"call_6", "desktop_observe", json::Object{{"read", id_of(output, "text field", "Family name")}}}}));
  });
  provider.push(FakeReply::events(answer_frames("resp_7", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Form\"})"})));
  run_to_end();

  const auto seen = outputs({"call_1", "call_2", "call_3", "call_4", "call_5", "call_6"});
  for (const auto& s : seen) ASSERT_TRUE(s);
  const std::string first = lines_of(*seen[0]);
  EXPECT_NE(first.find("text field \"Given name\" focused"), std::string::npos) << first;
  const std::string typed = json::to_string(*seen[1]);
  EXPECT_NE(typed.find(R"("completed":true)"), std::string::npos) << typed;
  const std::string between = lines_of(*seen[2]);
  EXPECT_NE(between.find("text field \"Family name\" value=\"Tran\""), std::string::npos) << between;
  const std::string set = json::to_string(*seen[3]);
  EXPECT_NE(set.find(R"("completed":true)"), std::string::npos) << set;
  EXPECT_EQ(set.find("focus it first"), std::string::npos) << set;
  const std::string after = lines_of(*seen[4]);
  EXPECT_NE(after.find("text field \"Given name\" value=\"An\""), std::string::npos) << after;
  const auto* text = member_in(*seen[5], "text");
  ASSERT_NE(text, nullptr) << json::to_string(*seen[5]);
  EXPECT_EQ(*text, json::Value("Tran")) << json::to_string(*seen[5]);
}

// A malformed batch is the model's to mend, on either surface: each step kind of the step language,
// made wrong, is refused with its problem before anything is asked for (no consent dialog opens,
// no browser is needed), and every refusal keeps one shape: the data says what was refused and
// why, the stored evidence names the problem and nothing else.
TEST(DesktopRunUnshared, AMalformedBatchOfEitherSurfaceIsRefusedInOneShape) {
  if (!in_x_session()) GTEST_SKIP() << "needs the X session of scripts/x11-session";
  struct Case {
    std::string tool;
    json::Object step;
    std::string problem;  // its beginning when it ends in the JSON reader's own words
  };
  const std::string bad_url = "url must be an http or https address without a user name or password";
  const json::Array point{1, 1};
  const std::vector<Case> cases = {
      {"browser_action", {{"kind", "navigate"}, {"url", "file:///etc/hosts"}}, "Step 0 (navigate): " + bad_url},
      {"browser_action",
       {{"kind", "new_tab"}, {"url", "https://me:secret@example.com/"}},
       "Step 0 (new_tab): " + bad_url},
      {"browser_action", {{"kind", "select_tab"}, {"tab", " "}}, "Step 0 (select_tab): tab is empty"},
      {"browser_action",
       {{"kind", "close_tab"}, {"tab", "t1"}},
       "Step 0 (close_tab) does not take `tab`; close_tab uses no other fields."},
      {"browser_action",
       {{"kind", "back"}, {"url", "x"}},
       "Step 0 (back) does not take `url`; back uses no other fields."},
      {"browser_action", {{"kind", "press"}, {"id", " "}}, "Step 0 (press): id is empty"},
      {"browser_action", {{"kind", "set_text"}, {"id", "e1"}}, "Invalid browser_action: "},
      {"browser_action", {{"kind", "select"}, {"id", ""}, {"option", "A"}}, "Step 0 (select): id is empty"},
      {"browser_action", {{"kind", "toggle"}, {"id", "  "}, {"on", true}}, "Step 0 (toggle): id is empty"},
      {"browser_action", {{"kind", "click"}, {"x", -1}, {"y", 2}}, "Step 0 (click): x and y must be screenshot pixels"},
      {"browser_action", {{"kind", "double_click"}}, "Step 0 (double_click) needs x and y, or id."},
      {"browser_action", {{"kind", "right_click"}, {"id", "  "}}, "Step 0 (right_click) needs x and y, or id."},
      {"browser_action", {{"kind", "move"}, {"x", 1}}, "Step 0 (move) needs x and y, or id."},
      {"browser_action",
       {{"kind", "drag"}, {"id", "e1"}, {"from", point}, {"to", point}},
       "Step 0 (drag): id and to_id go together"},
      {"browser_action", {{"kind", "scroll"}, {"dy", 0}}, "Step 0 (scroll): dx or dy must be non-zero"},
      {"browser_action", {{"kind", "key"}, {"keys", "ctrl+"}}, "Step 0 (key): "},
      {"browser_action", {{"kind", "wait"}, {"seconds", 61}}, "Step 0 (wait): seconds must be between 0 and 60"},
      {"desktop_action", {{"kind", "press"}}, "Invalid desktop_action: "},
      {"desktop_action", {{"kind", "set_text"}, {"id", " "}, {"text", "An"}}, "Step 0 (set_text): id is empty"},
      {"desktop_action", {{"kind", "select"}, {"id", "e1"}}, "Invalid desktop_action: "},
      {"desktop_action", {{"kind", "toggle"}, {"id", ""}, {"on", true}}, "Step 0 (toggle): id is empty"},
      {"desktop_action", {{"kind", "focus_window"}, {"window", "  "}}, "Step 0 (focus_window): window is empty"},
      {"desktop_action", {{"kind", "open"}, {"target", ""}}, "Step 0 (open): target is empty"},
      {"desktop_action",
       {{"kind", "click"}, {"x", 3}, {"y", 4}, {"id", "e1"}},
       "Step 0 (click) does not take `id`; click uses x, y, modifiers."},
      {"desktop_action",
       {{"kind", "double_click"}, {"x", -1}, {"y", 1}},
       "Step 0 (double_click): x and y must be screenshot pixels"},
      {"desktop_action", {{"kind", "right_click"}, {"x", 1}}, "Step 0 (right_click) needs x and y, or id."},
      {"desktop_action", {{"kind", "move"}, {"x", -0.5}, {"y", 1}}, "Step 0 (move): x and y must be screenshot pixels"},
      {"desktop_action", {{"kind", "drag"}, {"from", point}}, "Step 0 (drag) needs from and to, or id and to_id."},
      {"desktop_action", {{"kind", "scroll"}, {"dy", 3}}, "Step 0 (scroll) needs x and y."},
      {"desktop_action", {{"kind", "type"}}, "Invalid desktop_action: "},
      {"desktop_action", {{"kind", "key"}, {"keys", ""}}, "Step 0 (key): "},
      {"desktop_action",
       {{"kind", "copy"}, {"text", "x"}},
       "Step 0 (copy) does not take `text`; copy uses no other fields."},
      {"desktop_action", {{"kind", "paste"}, {"id", "e1"}}, "Step 0 (paste) does not take `id`; paste uses text."},
      {"desktop_action", {{"kind", "wait"}, {"seconds", -1}}, "Step 0 (wait): seconds must be between 0 and 60"},
  };
  InstalledRuntime installed;
  FakeProvider provider;
  RunSession session(std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                                      installed.program().string()),
                     installed.data_dir(), provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  std::vector<ModelCall> calls;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    calls.push_back({"call_" + std::to_string(i), cases[i].tool,
                     json::Object{{"steps", json::Array{json::Value(cases[i].step)}}}});
  }
  provider.push(FakeReply::events(call_frames("resp_1", calls)));
  provider.push(FakeReply::events(answer_frames("resp_2", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Malformed\"})"})));
  auto params = RunSession::start_params("Act on both surfaces", std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  // With vision every step kind is offered, so each case passes the schema and meets the steps' reader.
  params["settings"].as_object()["supports_vision"] = true;
  params["permissions"].as_object()["desktop"] = true;
  params["permissions"].as_object()["mode"] = "full_access";
  auto started = session.start(params);
  ASSERT_TRUE(started) << session.program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  auto finished = session.event_of(run_id, "run.finished");
  ASSERT_TRUE(finished) << session.program().stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status"), "completed") << failure_of(session);
  for (const auto& event : session.events_seen()) {
    EXPECT_NE(event.at("kind"), "device.permission.required") << json::to_string(event);
  }
  session.program().close_input();
  ASSERT_TRUE(session.program().wait_exit());
  std::map<std::string, json::Value> evidence;
  for (const auto& row : stored_rows(installed.data_dir(), "SELECT call_id, json_extract(result,'$.evidence') "
                                                           "FROM tool_invocations")) {
    const auto bar = row.find('|');
    auto read = json::parse(row.substr(bar + 1));
    evidence.emplace(row.substr(0, bar), read ? *read : json::Value(nullptr));
  }
  const std::vector<std::string> shape{"outcome", "status", "executed", "code", "reason"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string id = "call_" + std::to_string(i);
    SCOPED_TRACE(c.tool + " " + json::to_string(c.step));
    std::optional<json::Value> output;
    for (const auto& r : provider.requests()) {
      if (!output) output = call_output(r.body, id);
    }
    ASSERT_TRUE(output);
    const auto* data = output->as_object().if_contains("data");
    ASSERT_TRUE(data && data->is_object()) << json::to_string(*output);
    std::vector<std::string> members;
    for (const auto& [k, v] : data->as_object()) members.emplace_back(k);
    EXPECT_EQ(members, shape) << json::to_string(*output);
    EXPECT_EQ(data->at("code"), json::Value(c.tool == "browser_action" ? "invalid_browser_action"
                                                                       : "invalid_desktop_action"));
    EXPECT_EQ(data->at("executed"), json::Value(false));
    const auto& stored = evidence[id];
    ASSERT_TRUE(stored.is_object() && stored.as_object().size() == 1) << json::to_string(stored);
    const auto* problem = stored.as_object().if_contains("problem");
    ASSERT_TRUE(problem && problem->is_string()) << json::to_string(stored);
    const std::string text(problem->as_string());
    if (c.problem.ends_with(' ')) {
      EXPECT_TRUE(text.starts_with(c.problem)) << text;
    } else {
      EXPECT_EQ(text, c.problem);
    }
  }
}

// The person moving the mouse while a batch runs pauses it: the step after the move is not sent,
// and the batch says why. The driver's own clicks just before do not count as the person's.
TEST_F(DesktopRun, ThePersonsMouseMovePausesTheBatch) {
  std::thread mover;
  provider.push(FakeReply::events(call_frames("resp_1", {{"call_1", "desktop_observe", json::Object{}}})));
  provider.push([&mover](const RecordedRequest& request) {
    auto seen = call_output(request.body, "call_1");
    json::Value output = seen ? *seen : json::Value(nullptr);
    json::Array steps{json::Object{{"kind", "press"}, {"id", id_of(output, "button", "Press me")}},
                      json::Object{{"kind", "wait"}, {"seconds", 3}},
                      json::Object{{"kind", "press"}, {"id", id_of(output, "button", "Press me")}}};
    // While the batch waits, the person takes the mouse.
    mover = std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      (void)std::system("xdotool mousemove 40 40 mousemove 80 80 >/dev/null 2>&1");
    });
    return FakeReply::events(call_frames(
        "resp_2", {{"call_2", "desktop_action", json::Object{{"steps", std::move(steps)}, {"observe", "none"}}}}));
  });
  provider.push(FakeReply::events(answer_frames("resp_3", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Paused\"})"})));
  // A model with vision is offered waits.
  run_to_end(true);
  if (mover.joinable()) mover.join();

  const auto seen = outputs({"call_2"});
  ASSERT_TRUE(seen[0]);
  const std::string receipts = json::to_string(*seen[0]);
  EXPECT_NE(receipts.find("The user used the mouse or keyboard, so the batch paused until they stopped."),
            std::string::npos)
      << receipts;
  EXPECT_NE(receipts.find(R"("completed":false)"), std::string::npos) << receipts;
}

// A chord whose key the keyboard layout in use lacks (the US layout of the session) is refused by
// its key alone, as the model wrote the character, without the modifiers.
TEST_F(DesktopRun, AChordWhoseKeyTheLayoutLacksNamesTheCharacter) {
  const auto chord = [](std::string_view keys) {
    return json::Object{{"steps", json::Array{json::Object{{"kind", "key"}, {"keys", keys}}}}, {"observe", "none"}};
  };
  provider.push(FakeReply::events(call_frames("resp_1", {{"call_1", "desktop_observe", json::Object{}}})));
  provider.push(FakeReply::events(call_frames("resp_2", {{"call_2", "desktop_action", chord("ctrl+\xC3\xA9")},
                                                         {"call_3", "desktop_action", chord("shift+\xC3\x9F")}})));
  provider.push(FakeReply::events(answer_frames("resp_3", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Layout\"})"})));
  run_to_end();

  const auto seen = outputs({"call_2", "call_3"});
  ASSERT_TRUE(seen[0] && seen[1]);
  EXPECT_NE(lines_of(*seen[0]).find("The keyboard layout in use has no key for \"\xC3\xA9\"."), std::string::npos)
      << lines_of(*seen[0]);
  EXPECT_NE(lines_of(*seen[1]).find("The keyboard layout in use has no key for \"\xC3\x9F\"."), std::string::npos)
      << lines_of(*seen[1]);
}

// Text typed while the keyboard focus is in a password field is never sent: the field is not
// listed, but the accessibility bus tells the runner where the focus is, and the step stops.
TEST_F(DesktopRun, TypingIntoAPasswordFieldStops) {
  provider.push(FakeReply::events(call_frames("resp_1", {{"call_1", "desktop_observe", json::Object{}}})));
  provider.push(FakeReply::events(call_frames(
      "resp_2", {{"call_2", "desktop_action",
                  json::Object{{"steps", json::Array{json::Object{{"kind", "key"}, {"keys", "tab"}},
                                                     json::Object{{"kind", "type"}, {"text", "hunter2"}}}},
                               {"observe", "none"}}}})));
  provider.push(FakeReply::events(answer_frames("resp_3", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Secret\"})"})));
  run_to_end();

  const auto seen = outputs({"call_1", "call_2"});
  ASSERT_TRUE(seen[0] && seen[1]);
  EXPECT_NE(lines_of(*seen[0]).find("text field \"Name entry\" focused"), std::string::npos) << lines_of(*seen[0]);
  const std::string receipts = json::to_string(*seen[1]);
  EXPECT_NE(receipts.find("This is a password field; the assistant never types passwords."), std::string::npos)
      << receipts;
  EXPECT_NE(receipts.find(R"("completed":false)"), std::string::npos) << receipts;
}

}  // namespace
}  // namespace kovra::e2e
