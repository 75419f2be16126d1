// The `--computer-host` mode in a real X session: a client greets the host, the person refuses
// and then grants screen sharing in the capture helper's consent dialog, an abandoned connect
// ends unanswered, and the client drives a real GTK 3 application through the desktop driver.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/installed_runtime.hpp"
#include "desktop_session.hpp"

namespace kovra::e2e {
namespace {

// Whether the process shows its windows on this session's display: the suite's other X sessions
// run beside this one, with dialogs of their own.
bool on_our_display(const std::filesystem::path& process) {
  const char* ours = std::getenv("DISPLAY");
  if (ours == nullptr) return false;
  std::ifstream environ(process / "environ");
  const std::string wanted = std::string("DISPLAY=") + ours;
  for (std::string entry; std::getline(environ, entry, '\0');) {
    if (entry == wanted) return true;
  }
  return false;
}

// Whether a consent dialog is still up: a process of this session named as the dialog is.
bool dialog_running() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("kovra-consent-d") && on_our_display(entry.path())) return true;
  }
  return false;
}

class ComputerHostDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_x_session()) GTEST_SKIP() << "needs the X session of scripts/x11-session";
    ASSERT_TRUE(desktop_testing::wait_for_window("Kovra fixture"));
    host_ = std::make_unique<RuntimeProcess>(std::vector<std::string>{"--computer-host"}, std::vector<std::string>{},
                                             installed_.program().string());
  }

  // The reply to `id`; lines for other requests met on the way are kept for `later`.
  json::Value reply(std::uint64_t id, std::chrono::milliseconds timeout = 150s) {
    for (auto it = early_.begin(); it != early_.end(); ++it) {
      if (it->as_object().contains("id") && it->at("id") == id) {
        auto found = *it;
        early_.erase(it);
        return found;
      }
    }
    while (auto line = host_->read_json(timeout)) {
      if (line->as_object().contains("id") && line->at("id") == id) return *line;
      early_.push_back(*line);
    }
    ADD_FAILURE() << "no reply to " << id;
    return json::Value(nullptr);
  }

  json::Value ask(std::uint64_t id, std::string_view op, json::Object members = {}) {
    members["id"] = id;
    members["op"] = op;
    EXPECT_TRUE(host_->send(members));
    return reply(id);
  }

  json::Value drive(std::uint64_t id, json::Object call) {
    auto answered = ask(id, "drive", json::Object{{"call", std::move(call)}});
    EXPECT_TRUE(answered.as_object().contains("value")) << json::to_string(answered);
    return answered.as_object().contains("value") ? answered.at("value") : json::Value(nullptr);
  }

  // The observed controls; an observation of a window without any leaves them out.
  static json::Array controls(const json::Value& observed) {
    const auto* listed = observed.at("observation").as_object().if_contains("controls");
    return listed != nullptr && listed->is_array() ? listed->as_array() : json::Array{};
  }

  // The id of the observed control named `name`; empty when there is none.
  static std::string control(const json::Value& observed, std::string_view name) {
    for (const auto& c : controls(observed)) {
      const auto& o = c.as_object();
      if (o.contains("name") && o.at("name").as_string() == name) return std::string(o.at("id").as_string());
    }
    return {};
  }

  static bool has_value(const json::Value& observed, std::string_view name, std::string_view value) {
    for (const auto& c : controls(observed)) {
      const auto& o = c.as_object();
      const auto* v = o.if_contains("value");
      if (o.contains("name") && o.at("name").as_string() == name && v && v->is_string() && v->as_string() == value) {
        return true;
      }
    }
    return false;
  }

  InstalledRuntime installed_;
  desktop_testing::Child fixture_{{KOVRA_FIXTURE_PROGRAM}};
  std::unique_ptr<RuntimeProcess> host_;
  std::vector<json::Value> early_;
};

TEST_F(ComputerHostDesktop, ConsentThenDriveAGtkApplication) {
  EXPECT_EQ(json::to_string(ask(1, "hello", json::Object{{"version", 2}}).at("value")), R"({"version":2})");
  auto status = ask(2, "status");
  EXPECT_EQ(status.at("value").at("connected"), false);
  EXPECT_EQ(status.at("value").at("supported"), true);
  EXPECT_EQ(status.at("session"), 0);

  // The person refuses: the failure carries the setup code, and no session was opened.
  ASSERT_TRUE(host_->send(json::Object{{"id", 3}, {"op", "connect"}}));
  ASSERT_TRUE(desktop_testing::press_accessible_button("kovra-consent-dialog", "Cancel"));
  auto refused = reply(3);
  EXPECT_EQ(json::to_string(refused.at("error")),
            R"({"message":"The user cancelled screen sharing","setup":"consent_cancelled"})");
  EXPECT_EQ(refused.at("session"), 0);

  // A connect the client gives up on ends without a reply, while the person has not answered.
  ASSERT_TRUE(host_->send(json::Object{{"id", 4}, {"op", "connect"}}));
  ASSERT_TRUE(desktop_testing::button_extents("kovra-consent-dialog", "Share"));
  EXPECT_TRUE(dialog_running());
  ASSERT_TRUE(host_->send(json::Object{{"id", 4}, {"op", "cancel"}, {"target", 4}}));
  auto after_abandon = ask(5, "status");
  EXPECT_EQ(after_abandon.at("value").at("connected"), false);
  EXPECT_TRUE(early_.empty()) << json::to_string(early_.front());
  // The abandoned helper's dialog goes with it rather than wait for an answer nobody reads.
  for (int i = 0; i < 200 && dialog_running(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(dialog_running());

  // The person shares the screen: session 1.
  ASSERT_TRUE(host_->send(json::Object{{"id", 6}, {"op", "connect"}, {"consent", json::Object{{"keep", false}}}}));
  ASSERT_TRUE(desktop_testing::press_accessible_button("kovra-consent-dialog", "Share"));
  auto connected = reply(6);
  ASSERT_TRUE(connected.as_object().contains("value")) << json::to_string(connected);
  EXPECT_EQ(connected.at("value").at("status").at("connected"), true);
  EXPECT_EQ(connected.at("session"), 1);
  ASSERT_EQ(std::system("xdotool search --name 'Kovra fixture' windowactivate --sync >/dev/null 2>&1"), 0);

  auto windows = drive(7, json::Object{{"call", "windows"}});
  EXPECT_EQ(windows.at("answer"), "windows");
  bool listed = false;
  for (const auto& w : windows.at("windows").as_array()) listed = listed || w.at("title") == "Kovra fixture";
  EXPECT_TRUE(listed) << json::to_string(windows);
  const auto& members = windows.as_object();
  ASSERT_GE(members.size(), 3u);
  EXPECT_EQ((members.end() - 1)->key(), "knows_targets");
  EXPECT_EQ(windows.at("knows_targets"), true);

  // The focused window is observed; focus may still be settling after the dialog closed.
  json::Value seen;
  for (std::uint64_t id = 80; id < 85; ++id) {
    seen = drive(id, json::Object{{"call", "observe"}, {"request", json::Object{}}});
    ASSERT_EQ(seen.at("answer"), "observation") << json::to_string(seen);
    if (!control(seen, "Name entry").empty()) break;
    (void)std::system("xdotool search --name 'Kovra fixture' windowactivate --sync >/dev/null 2>&1");
  }
  const auto entry = control(seen, "Name entry");
  const auto button = control(seen, "Press me");
  ASSERT_FALSE(entry.empty()) << json::to_string(seen);
  ASSERT_FALSE(button.empty()) << json::to_string(seen);

  const json::Object set_text{{"kind", "set_text"}, {"id", entry}, {"text", "Xin chào"}};
  auto typed = drive(9, json::Object{{"call", "perform"}, {"step", set_text}});
  EXPECT_EQ(typed.at("answer"), "performed") << json::to_string(typed);
  const json::Object press{{"kind", "press"}, {"id", button}};
  auto pressed = drive(10, json::Object{{"call", "perform"}, {"step", press}});
  EXPECT_EQ(pressed.at("answer"), "performed") << json::to_string(pressed);
  // The button acts on the fixture's own process, named by its program.
  auto owner = drive(15, json::Object{{"call", "target"}, {"step", press}});
  EXPECT_EQ(json::to_string(owner.at("target")), R"([{"kind":"app","id":"kovra-gtk-fixture"},"kovra-gtk-fixture"])")
      << json::to_string(owner);
  auto unknown = drive(11, json::Object{{"call", "target"}, {"step", json::Object{{"kind", "press"}, {"id", "c999"}}}});
  EXPECT_EQ(unknown.at("answer"), "target");
  EXPECT_TRUE(unknown.at("target").is_null()) << json::to_string(unknown);
  EXPECT_EQ(drive(12, json::Object{{"call", "settle"}, {"budget_ms", 200}}).at("answer"), "settled");

  auto after = drive(13, json::Object{{"call", "observe"}, {"request", json::Object{}}});
  ASSERT_EQ(after.at("answer"), "observation") << json::to_string(after);
  EXPECT_FALSE(control(after, "Pressed 1").empty()) << json::to_string(after);
  EXPECT_TRUE(has_value(after, "Name entry", "Xin chào")) << json::to_string(after);

  // Ending the sharing writes the revocation line of session 1, apart from any reply.
  auto ended = ask(14, "disconnect");
  EXPECT_EQ(ended.at("value").at("connected"), false);
  if (early_.empty()) {
    auto line = host_->read_json(30s);
    ASSERT_TRUE(line);
    early_.push_back(*line);
  }
  EXPECT_EQ(json::to_string(early_.front()), R"({"revoked":1})");
  host_->close_input();
  EXPECT_EQ(host_->read_line(5s), std::nullopt);
  EXPECT_EQ(host_->wait_exit(30s), 0);
}

}  // namespace
}  // namespace kovra::e2e
