// The capture helper program against a real GTK 3 application: it walks and pages the
// application's accessibility tree, presses a button, writes Vietnamese text into the focused
// entry and reads it back, all over its pipe.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "connected_fixture.hpp"

namespace kovra::desktop_testing {
namespace {

TEST_F(ConnectedToFixture, WalksPagesPressesWritesAndReadsBack) {
  auto first = evidence("W");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first["focus_status"], "verified");
  EXPECT_EQ(first["control_status"], "verified");
  const auto& windows = first["active_windows"].as_array();
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows[0].as_object().at("name"), "Kovra fixture");
  const auto* entry = node_named(first, "Name entry");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->at("focused"), true);
  EXPECT_EQ(entry->at("role"), "AXTextField");
  EXPECT_EQ(node_named(first, "Secret entry"), nullptr);  // password fields never appear
  const std::string cursor(first["node_enumeration"].as_object().at("next_cursor").as_string());
  ASSERT_FALSE(cursor.empty());

  // Page through the rest of the window; every item button shows up on some page.
  std::set<std::string> names;
  for (const auto& n : first["nodes"].as_array()) names.insert(std::string(n.as_object().at("name").as_string()));
  std::string next = cursor;
  for (int page = 0; page < 10 && !next.empty(); ++page) {
    auto more = evidence(payload('T', json::Value(next.c_str())));
    for (const auto& n : more["nodes"].as_array()) names.insert(std::string(n.as_object().at("name").as_string()));
    const auto& nc = more["node_enumeration"].as_object().at("next_cursor");
    next = nc.is_string() ? std::string(nc.as_string()) : "";
  }
  for (int i = 1; i <= 30; ++i) EXPECT_TRUE(names.count("Item " + std::to_string(i))) << i;
  EXPECT_TRUE(names.count("Press me"));

  // A cursor works once.
  helper.send(payload('T', json::Value(cursor.c_str())));
  auto stale = helper.header();
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)["code"], "semantic_cursor_stale");

  // Press the button through its accessibility action; its label counts the press.
  const auto press = node_in_walk("Press me");
  ASSERT_TRUE(press);
  helper.send(
      payload('A', json::Object{{"target", press->at("node")}, {"operation", "invoke"}, {"action_name", "AXPress"}}));
  auto pressed = helper.header();
  ASSERT_TRUE(pressed);
  EXPECT_EQ((*pressed)["result"].as_object().at("executed"), true) << json::to_string(*pressed);
  EXPECT_TRUE(eventually([&] { return node_in_walk("Pressed 1").has_value(); }, std::chrono::seconds(15),
                         std::chrono::milliseconds(100)));

  // Vietnamese text into the focused entry, then read back exactly.
  const std::string vietnamese = "Xin chào thế giới, Tiếng Việt có dấu: ơ ư ă đ ỹ";
  auto focused = evidence("S");
  const auto* target = node_named(focused, "Name entry");
  ASSERT_NE(target, nullptr);
  const json::Value node = target->at("node");
  helper.send(payload(
      'P', json::Object{{"target", node}, {"operation", "set_value"}, {"value", vietnamese}, {"expected_value", ""}}));
  auto ready = helper.header();
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["result"], (json::Object{{"ready", true}})) << json::to_string(*ready);
  helper.send(payload(
      'A', json::Object{{"target", node}, {"operation", "set_value"}, {"value", vietnamese}, {"expected_value", ""}}));
  auto written = helper.header();
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["result"],
            (json::Object{{"executed", true}, {"verified", true}, {"text_readback_verified", true}}))
      << json::to_string(*written);
  helper.send(payload('E', json::Object{{"target", node}, {"source", "text"}, {"offset", 0}, {"limit", 100}}));
  auto read = helper.header();
  ASSERT_TRUE(read && read->contains("text")) << (read ? json::to_string(*read) : "");
  EXPECT_EQ((*read)["text"].as_object().at("text"), json::Value(vietnamese.c_str()));
  EXPECT_EQ((*read)["text"].as_object().at("truncated"), false);

  helper.send("Q");
  EXPECT_EQ(helper.wait(), 0);
}

}  // namespace
}  // namespace kovra::desktop_testing
