// The native methods over stdio in a real X session: the desktop app asks for the status, connects
// (the person answers the capture helper's consent dialog), previews a real GTK 3 application as
// an image and as its accessibility tree, reads a control's text exactly, searches the window by
// name, and disconnects, which ends the helper.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "desktop/installed_runtime.hpp"
#include "desktop_session.hpp"
#include "kovra/base/base64.hpp"

namespace kovra::e2e {
namespace {

// The live capture helpers started by `runtime`: its children, or the children of its launch
// guards, whose command name is the capture helper's.
int helpers_of(int runtime) {
  struct Process {
    std::string name;
    char state = 0;
    int parent = 0;
  };
  std::map<int, Process> table;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Process process;
    process.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    rest >> process.state >> process.parent;
    table.emplace(std::atoi(entry.path().filename().c_str()), std::move(process));
  }
  const auto started_by_runtime = [&](int parent) {
    if (parent == runtime) return true;
    const auto guard = table.find(parent);
    return guard != table.end() && guard->second.parent == runtime && guard->second.name.starts_with("kovra-shell-rea");
  };
  int count = 0;
  for (const auto& [pid, process] : table) {
    if (process.state != 'Z' && process.name.starts_with("kovra-macos-com") && started_by_runtime(process.parent))
      ++count;
  }
  return count;
}

class NativeMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_x_session()) GTEST_SKIP() << "needs the X session of scripts/x11-session";
    ASSERT_TRUE(desktop_testing::wait_for_window("Kovra fixture"));
    program_ = std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                                installed_.program().string());
    program_->send(request("init", "runtime.init", init_params(installed_.data_dir())));
    std::optional<json::Value> reply;
    while ((reply = program_->read_json(60s)) && reply->as_object().contains("startup")) {
    }
    ASSERT_TRUE(reply && reply->as_object().contains("result"));
  }
  void TearDown() override {
    if (!program_) return;
    program_->close_input();
    EXPECT_EQ(program_->wait_exit(30s), 0);
  }

  // The reply to `method`; event lines before it (a capability change announces one) are passed over.
  json::Value call(std::string_view method, json::Value params = json::Object{}) {
    program_->send(request("q", method, std::move(params)));
    std::optional<json::Value> reply;
    while ((reply = program_->read_reply(150s)) && !reply->as_object().contains("id")) {
    }
    EXPECT_TRUE(reply);
    return reply ? *reply : json::Value(nullptr);
  }

  void connect() {
    program_->send(request("c", "native.connect"));
    ASSERT_TRUE(desktop_testing::press_accessible_button("kovra-consent-dialog", "Share"));
    auto reply = program_->read_reply(150s);
    ASSERT_TRUE(reply && reply->as_object().contains("result")) << (reply ? json::to_string(*reply) : "none");
    const auto& status = reply->at("result").as_object();
    EXPECT_EQ(status.at("connected"), true);
    EXPECT_EQ(status.at("display_count"), 1);
    EXPECT_EQ(status.at("scope"), "display");
    ASSERT_EQ(std::system("xdotool search --name 'Kovra fixture' windowactivate --sync >/dev/null 2>&1"), 0);
  }

  InstalledRuntime installed_;
  desktop_testing::Child fixture_{{KOVRA_FIXTURE_PROGRAM}};
  std::unique_ptr<RuntimeProcess> program_;
};

TEST_F(NativeMethods, ConnectPreviewAndDisconnect) {
  auto before = call("native.status");
  const auto& status = before.at("result").as_object();
  EXPECT_EQ(status.at("supported"), true);
  EXPECT_EQ(status.at("connected"), false);
  EXPECT_EQ(status.at("display_count"), 0);
  EXPECT_TRUE(status.at("session_generation").is_null());

  connect();
  EXPECT_EQ(helpers_of(program_->pid()), 1);

  // A visual preview: the 1920x1080 screen as a PNG of at most 1600 pixels.
  auto visual = call("native.observe", json::Object{{"projection", "visual"}});
  ASSERT_TRUE(visual.as_object().contains("result")) << json::to_string(visual);
  const auto& image = visual.at("result").as_object();
  EXPECT_EQ(image.at("width"), 1600);
  EXPECT_EQ(image.at("height"), 900);
  EXPECT_EQ(image.at("content_type"), "image/png");
  EXPECT_EQ(image.at("image_transform").at("source_width"), 1920);
  EXPECT_EQ(image.at("projection").at("kind"), "visual");
  const auto png = base64::decode_strict(image.at("image_base64").as_string());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_LT(png->size(), 5900000u);
  EXPECT_EQ(image.at("image_bytes"), png->size());
  EXPECT_EQ(json::to_string(image.at("displays")),
            R"([{"display_ref":"display-1","name":"Display 1","origin":[0,0],"width":1920,"height":1080}])");

  // A semantic preview: the focused window's controls, with references and the page block.
  auto semantic = call("native.observe", json::Object{{"projection", "semantic"}});
  ASSERT_TRUE(semantic.as_object().contains("result")) << json::to_string(semantic);
  const auto& page = semantic.at("result").as_object();
  EXPECT_EQ(page.at("image_bytes"), 0);
  EXPECT_FALSE(page.contains("image_base64"));
  bool entry_seen = false;
  std::string button;
  const auto& block = page.at("semantic_page").as_object();
  EXPECT_EQ(block.at("offset"), 0);
  EXPECT_EQ(block.at("observation_id"), page.at("observation_id"));
  // The helper cuts a walk of the tree at a time limit too, so on a loaded machine the button may
  // come on a later page of the tree, which is an observation of its own.
  json::Value shown = semantic;
  json::Value observation_id = page.at("observation_id");
  for (int pages = 0; pages < 16; ++pages) {
    const auto& result = shown.at("result");
    observation_id = result.at("observation_id");
    for (const auto& node : result.at("accessibility").at("nodes").as_array()) {
      const auto& n = node.as_object();
      EXPECT_TRUE(n.at("target_ref").as_string().starts_with("t-"));
      if (n.at("name") == "Name entry") entry_seen = true;
      if (n.at("name") == "Press me") button = std::string(n.at("target_ref").as_string());
    }
    if (!button.empty()) break;
    const auto& at = result.at("semantic_page").as_object();
    json::Object next{{"observation_id", observation_id}};
    if (!at.at("next_offset").is_null()) next["offset"] = at.at("next_offset");
    else if (!at.at("next_tree_cursor").is_null()) next["tree_cursor"] = at.at("next_tree_cursor");
    else break;
    shown = call("native.observe", json::Object{{"projection", "semantic"}, {"semantic_page", std::move(next)}});
    ASSERT_TRUE(shown.as_object().contains("result")) << json::to_string(shown);
  }
  EXPECT_TRUE(entry_seen);
  ASSERT_FALSE(button.empty()) << json::to_string(semantic);

  // An exact read of the button's name, against the observation that showed it.
  auto read = call("native.observe", json::Object{{"read_text", json::Object{{"observation_id", observation_id},
                                                                            {"target_ref", button},
                                                                            {"source", "accessible_name"}}}});
  ASSERT_TRUE(read.as_object().contains("result")) << json::to_string(read);
  const auto& text = read.at("result").at("exact_text").as_object();
  EXPECT_EQ(text.at("text"), "Press me");
  EXPECT_EQ(text.at("consistency"), "matching_live_reads");
  EXPECT_EQ(text.at("untrusted"), true);
  EXPECT_EQ(read.at("result").at("observation_id"), observation_id);

  // A search by name finds the button; its pages are cut at a time limit as well.
  auto found = call("native.observe", json::Object{{"semantic_search", json::Object{{"name", "press"}}}});
  ASSERT_TRUE(found.as_object().contains("result")) << json::to_string(found);
  const auto& matches = found.at("result").at("accessibility").at("nodes").as_array();
  ASSERT_EQ(matches.size(), 1u) << json::to_string(found);
  EXPECT_EQ(matches[0].at("name"), "Press me");
  EXPECT_GE(found.at("result").at("semantic_search").at("pages_scanned").to_number<int>(), 1);
  EXPECT_EQ(found.at("result").at("semantic_search").at("matches_on_page"), 1);

  // A page of an observation the model was never shown is refused, then recovered with a fresh one.
  auto stale = call("native.observe",
                    json::Object{{"projection", "semantic"},
                                 {"semantic_page", json::Object{{"observation_id", "nothing"}, {"offset", 1}}}});
  ASSERT_TRUE(stale.as_object().contains("result")) << json::to_string(stale);
  EXPECT_EQ(stale.at("result").at("code"), "semantic_cursor_stale");
  EXPECT_EQ(stale.at("result").at("retry_requires_observation"), false);
  EXPECT_TRUE(stale.at("result").at("observation").as_object().contains("semantic_page"));

  auto after = call("native.disconnect");
  ASSERT_TRUE(after.as_object().contains("result")) << json::to_string(after);
  EXPECT_EQ(after.at("result").at("connected"), false);
  for (int i = 0; i < 100 && helpers_of(program_->pid()) != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(helpers_of(program_->pid()), 0);
  EXPECT_EQ(call("native.status").at("result").at("connected"), false);
}

// Turning the computer off in Settings takes the screen back at once: the sharing ends, the
// capture helper goes, and the lent device-tool profile is announced revoked before the answer.
TEST_F(NativeMethods, ComputerOffInSettingsEndsTheSharing) {
  connect();
  ASSERT_EQ(helpers_of(program_->pid()), 1);

  program_->send(request("off", "capabilities.save",
                         json::Object{{"browser", true}, {"computer", false}, {"web_search", true}}));
  bool revoked = false;
  std::optional<json::Value> line;
  while ((line = program_->read_json(60s)) && !line->as_object().contains("id")) {
    const auto* event = line->as_object().if_contains("event");
    if (event != nullptr && event->at("kind") == "device.profile.revoked") revoked = true;
  }
  ASSERT_TRUE(line && line->as_object().contains("result")) << (line ? json::to_string(*line) : "none");
  EXPECT_EQ(json::to_string(line->at("result")), R"({"browser":true,"computer":false,"web_search":true})");
  EXPECT_TRUE(revoked);

  EXPECT_EQ(call("native.status").at("result").at("connected"), false);
  for (int i = 0; i < 100 && helpers_of(program_->pid()) != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(helpers_of(program_->pid()), 0);
  EXPECT_EQ(call("native.connect").at("error").at("code"), "computer_disabled");
}

TEST_F(NativeMethods, CancelledConsentAndRefusals) {
  program_->send(request("c", "native.connect"));
  ASSERT_TRUE(desktop_testing::press_accessible_button("kovra-consent-dialog", "Cancel"));
  auto reply = program_->read_reply(150s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::to_string(reply->at("error")),
            R"({"code":"device_consent_cancelled","message":"Yêu cầu chia sẻ màn hình đã đóng. Bạn có thể gửi lại )"
            R"(công việc khi sẵn sàng cấp quyền."})");
  EXPECT_EQ(call("native.status").at("result").at("connected"), false);

  // Without a shared screen an observation has nothing to look at.
  auto observed = call("native.observe", json::Object{{"projection", "visual"}});
  EXPECT_EQ(observed.at("error").at("code"), "desktop_observation_failed") << json::to_string(observed);
  EXPECT_EQ(observed.at("error").at("params").at("reason"), "No macOS surface was shared");

  // With the computer turned off in Settings, neither a preview nor a connect runs.
  auto saved = call("capabilities.save", json::Object{{"browser", true}, {"computer", false}, {"web_search", true}});
  ASSERT_TRUE(saved.as_object().contains("result")) << json::to_string(saved);
  EXPECT_EQ(call("native.observe").at("error").at("message"), "This capability is disabled in Settings.");
  EXPECT_EQ(call("native.connect").at("error").at("code"), "computer_disabled");
}

// The X screen as two monitors side by side (RandR 1.5) while the case runs: its own X session
// (a CTest test of its own), since every other case shares the session's one display.
class TwoDisplays : public NativeMethods {
 protected:
  void SetUp() override {
    if (!in_x_session()) GTEST_SKIP() << "needs the X session of scripts/x11-session";
    split_ = std::make_unique<desktop_testing::SplitScreen>();
    ASSERT_TRUE(split_->split());
    NativeMethods::SetUp();
  }
  void TearDown() override {
    NativeMethods::TearDown();
    split_.reset();
  }

  std::unique_ptr<desktop_testing::SplitScreen> split_;
};

// The person shares both displays, and the runtime's observations switch the helper from one to the
// other a few hundred times. Each switch starts the new display's capture stream while the old
// one's thread still talks to X and then closes its connections; the helper stays whole and
// keeps answering.
TEST_F(TwoDisplays, HundredsOfDisplaySwitchesLeaveTheHelperWhole) {
  program_->send(request("c", "native.connect"));
  ASSERT_TRUE(desktop_testing::toggle_accessible_check_box("kovra-consent-dialog", "Display 2 · 960 × 1080"));
  ASSERT_TRUE(desktop_testing::press_accessible_button("kovra-consent-dialog", "Share"));
  auto connected = program_->read_reply(150s);
  ASSERT_TRUE(connected && connected->as_object().contains("result"))
      << (connected ? json::to_string(*connected) : "none");
  ASSERT_EQ(connected->at("result").at("display_count"), 2) << json::to_string(*connected);
  ASSERT_EQ(helpers_of(program_->pid()), 1);

  // A display is named from the observation that listed it: the first one shows display 1.
  auto first = call("native.observe", json::Object{{"projection", "visual"}});
  ASSERT_TRUE(first.as_object().contains("result")) << json::to_string(first);
  ASSERT_EQ(first.at("result").at("displays").as_array().size(), 2u) << json::to_string(first.at("result"));
  constexpr int kSwitches = 300;
  for (int i = 0; i < kSwitches; ++i) {
    const std::string display = i % 2 == 0 ? "display-2" : "display-1";
    auto seen = call("native.observe", json::Object{{"projection", "visual"}, {"display_ref", display}});
    ASSERT_TRUE(seen.as_object().contains("result")) << "switch " << i << ": " << json::to_string(seen);
    const auto& image = seen.at("result");
    ASSERT_EQ(image.at("capture_display_ref"), json::Value(display)) << "switch " << i;
    ASSERT_EQ(image.at("image_transform").at("source_width"), 960) << "switch " << i;
  }
  EXPECT_EQ(helpers_of(program_->pid()), 1);
  EXPECT_EQ(call("native.status").at("result").at("connected"), true);
}

}  // namespace
}  // namespace kovra::e2e
