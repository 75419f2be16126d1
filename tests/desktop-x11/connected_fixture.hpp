#pragma once
// A capture helper connected to the GTK fixture in the test's X session: the consent answered
// through AT-SPI, the fixture's window in front, and a frame served so the evidence is current.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop_session.hpp"
#include "kovra/capture_wire/replies.hpp"

namespace kovra::desktop_testing {

inline std::string payload(char command, const json::Value& value) {
  return capture_wire::payload_command(command, json::to_string(value)).value();
}

class ConnectedToFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_for_window("Kovra fixture"));
    ASSERT_EQ(helper.line(), std::string(capture_wire::kHelloLine));
    helper.send("C");
    ASSERT_TRUE(press_accessible_button("kovra-consent-dialog", "Share"));
    auto connected = helper.header();
    ASSERT_TRUE(connected && connected->contains("displays"));
    ASSERT_EQ(std::system("xdotool search --name 'Kovra fixture' windowactivate --sync >/dev/null 2>&1"), 0);
    // A served frame shows the capture is current before accessibility is asked.
    for (int i = 0; i < 100; ++i) {
      helper.send("F");
      auto frame = helper.header();
      ASSERT_TRUE(frame);
      if (!frame->contains("state")) {
        helper.raw(static_cast<std::size_t>((*frame)["bytes"].to_number<std::uint64_t>()));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "no frame";
  }

  json::Object evidence(const std::string& request) {
    helper.send(request);
    auto reply = helper.header();
    EXPECT_TRUE(reply && reply->contains("evidence")) << (reply ? json::to_string(*reply) : "no reply");
    return reply && reply->contains("evidence") ? (*reply)["evidence"].as_object() : json::Object{};
  }

  static const json::Object* node_named(const json::Object& evidence, std::string_view name) {
    for (const auto& n : evidence.at("nodes").as_array()) {
      if (n.as_object().at("name") == json::Value(std::string(name).c_str())) return &n.as_object();
    }
    return nullptr;
  }

  // The node named `name` in a fresh walk, on whichever page holds it: a page ends at its time
  // budget, so on a loaded machine a node moves to a later page.
  std::optional<json::Object> node_in_walk(std::string_view name) {
    auto page = evidence("W");
    for (int pages = 0; pages < 10 && !page.empty(); ++pages) {
      if (const auto* node = node_named(page, name)) return *node;
      const auto& next = page.at("node_enumeration").as_object().at("next_cursor");
      if (!next.is_string()) break;
      page = evidence(payload('T', json::Value(std::string(next.as_string()).c_str())));
    }
    return std::nullopt;
  }

  Child fixture{{KOVRA_FIXTURE_PROGRAM}};
  Child helper{{KOVRA_HELPER_PROGRAM}};
};

}  // namespace kovra::desktop_testing
