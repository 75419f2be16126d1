// Synthetic input from the capture helper into a real GTK 3 application: Vietnamese text typed
// under a US layout (every accented letter through a spare key bound for the press) and under the
// Vietnamese layout (its own keys for ă â ê ô ơ ư đ and a combining mark), confirmed by read-back
// and read again through the pipe; a chord that selects the entry's text; a click on a button.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "connected_fixture.hpp"

namespace kovra::desktop_testing {
namespace {

class InputIntoFixture : public ConnectedToFixture {
 protected:
  void TearDown() override { std::system("setxkbmap us >/dev/null 2>&1"); }

  // I, then D of the same request: the dispatch's result.
  json::Object input(const json::Object& request) {
    helper.send(payload('I', request));
    auto ready = helper.header();
    EXPECT_TRUE(ready && ready->contains("result"));
    if (!ready || (*ready)["result"] != json::Object{{"ready", true}}) {
      ADD_FAILURE() << "preflight: " << (ready ? json::to_string(*ready) : "no reply");
      return {};
    }
    helper.send(payload('D', request));
    auto done = helper.header();
    EXPECT_TRUE(done && done->contains("result"));
    return done && done->contains("result") ? (*done)["result"].as_object() : json::Object{};
  }

  json::Object focused_entry() {
    auto focused = evidence("S");
    const auto* entry = node_named(focused, "Name entry");
    EXPECT_NE(entry, nullptr) << json::to_string(focused);
    return entry != nullptr ? *entry : json::Object{};
  }

  std::string read_back(const json::Value& node) {
    helper.send(payload('E', json::Object{{"target", node}, {"source", "text"}, {"offset", 0}, {"limit", 200}}));
    auto read = helper.header();
    EXPECT_TRUE(read && read->contains("text")) << (read ? json::to_string(*read) : "no reply");
    if (!read || !read->contains("text")) return {};
    return std::string((*read)["text"].as_object().at("text").as_string());
  }
};

TEST_F(InputIntoFixture, TypesVietnameseUnderTwoLayoutsAndReadsItBack) {
  ASSERT_EQ(std::system("setxkbmap us"), 0);
  const std::string first = "Xin chào thế giới, Tiếng Việt có dấu!";
  auto entry = focused_entry();
  ASSERT_FALSE(entry.empty());
  auto typed = input(json::Object{{"input", "type"}, {"target", entry.at("node")}, {"text", first}});
  EXPECT_EQ(typed, (json::Object{{"executed", true},
                                 {"text_readback_verified", true},
                                 {"utf16_units_submitted", 37},
                                 {"verified", true}}));
  EXPECT_EQ(read_back(entry.at("node")), first);

  // Control+A selects the whole entry; the next observation shows the selection.
  auto selected = input(json::Object{{"input", "key"},
                                     {"window", entry.at("window")},
                                     {"chord", json::Object{{"key", "a"}, {"modifiers", json::Array{"Control"}}}}});
  EXPECT_EQ(selected, (json::Object{{"dispatch", "submitted"}, {"executed", true}, {"verified", false}}));
  json::Object again;
  eventually([&] {
    again = focused_entry();
    return again.contains("selected_text") && again.at("selected_text") == json::Value(first.c_str());
  });
  ASSERT_EQ(again.at("selected_text"), json::Value(first.c_str())) << json::to_string(again);

  // Under the Vietnamese layout its own keys give ă â ê ô ơ ư đ and the combining acute; the
  // precomposed letters with tone marks still need spare keys. The selection is replaced.
  ASSERT_EQ(std::system("setxkbmap vn"), 0);
  const std::string second = "Đường phố ăn uống: ơ ư ă â ê ô đ ẵ Ỹ a\u0301";
  auto replaced = input(json::Object{{"input", "type"},
                                     {"target", again.at("node")},
                                     {"text", second},
                                     {"expected_selection", first}});
  EXPECT_EQ(replaced.at("verified"), true) << json::to_string(replaced);
  EXPECT_EQ(read_back(again.at("node")), second);
}

TEST_F(InputIntoFixture, ClicksAButtonAtAPointOfTheServedFrame) {
  const auto button = button_extents("kovra-gtk-fixture", "Press me");
  ASSERT_TRUE(button);
  std::optional<json::Object> frame;
  eventually([&] {
    helper.send("F");
    auto header = helper.header();
    if (!header) return true;  // the helper is gone: the assertion below says so
    if (header->contains("state")) return false;
    helper.raw(static_cast<std::size_t>((*header)["bytes"].to_number<std::uint64_t>()));
    frame = *header;
    return true;
  });
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["pointer_ready"], true) << json::to_string(*frame);
  const double x = button->x + button->width / 2.0;
  const double y = button->y + button->height / 2.0;
  const json::Object click{
      {"input", "pointer"},
      {"pointer", json::Object{{"frame", (*frame)["frame"]},
                               {"kind", "click"},
                               {"origin", json::Object{{"point", json::Array{x, y}},
                                                       {"region", json::Array{button->x, button->y, button->width,
                                                                              button->height}}}}}}};
  auto clicked = input(click);
  EXPECT_EQ(clicked.at("executed"), true) << json::to_string(clicked);
  EXPECT_EQ(clicked.at("pointer_observation").as_object().at("target_region_unchanged"), true);

  // The click reached the button: its label counts the press.
  EXPECT_TRUE(button_extents("kovra-gtk-fixture", "Pressed 1", std::chrono::seconds(15)).has_value());

  // The same click again needs its own preflight.
  helper.send(payload('D', click));
  auto again = helper.header();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["result"].as_object().at("error"), "Input does not match its preflight");
}

}  // namespace
}  // namespace kovra::desktop_testing
