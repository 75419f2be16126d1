// Accessibility observations and operations on the scripted back end: paging and its cursor,
// focus moving while an observation runs, re-verified controls, the refusals of operations
// (a preflight refuses what the act would refuse) and text pages.

#include <gtest/gtest.h>

#include "capture-helper/scripted_app.hpp"
#include "kovra/capture_helper/observe.hpp"
#include "kovra/capture_helper/operations.hpp"

namespace kovra::capture_helper {
namespace {

using testing::ScriptedApp;

std::vector<std::string> node_names(const json::Object& evidence) {
  std::vector<std::string> out;
  for (const auto& n : evidence.at("nodes").as_array()) out.emplace_back(n.as_object().at("name").as_string());
  return out;
}

TEST(AccessibilityPaging, PagesOfEighteenWithSingleUseCursors) {
  ScriptedApp app(40);
  auto first = observe_accessibility(app.p, app.flags, app.session, ObserveRequest{true, std::nullopt, {}});
  ASSERT_TRUE(first) << first.error().message;
  const auto names = node_names(*first);
  ASSERT_EQ(names.size(), 19u);  // the focused field first, then a page of eighteen buttons
  EXPECT_EQ(names.front(), "Name");
  EXPECT_EQ((*first)["control_status"], "verified");
  const auto& enumeration = (*first)["node_enumeration"].as_object();
  EXPECT_EQ(enumeration.at("complete"), false);
  const std::string cursor(enumeration.at("next_cursor").as_string());

  auto second = observe_accessibility(app.p, app.flags, app.session, ObserveRequest{true, cursor, {}});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(node_names(*second).at(1), "Button 18");
  auto reused = observe_accessibility(app.p, app.flags, app.session, ObserveRequest{true, cursor, {}});
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().code, "semantic_cursor_stale");
  EXPECT_EQ(reused.error().message, "The macOS window changed; start a new semantic observation");

  // The last page closes the walk: complete, no cursor.
  std::string next(( *second)["node_enumeration"].as_object().at("next_cursor").as_string());
  auto third = observe_accessibility(app.p, app.flags, app.session, ObserveRequest{true, next, {}});
  ASSERT_TRUE(third);
  const auto& last = (*third)["node_enumeration"].as_object();
  EXPECT_EQ(last.at("complete"), true);
  EXPECT_TRUE(last.at("next_cursor").is_null());
  EXPECT_EQ(last.at("coverage_limited"), false);

  // A second W of the same window keeps the node ids.
  auto again = observe_accessibility(app.p, app.flags, app.session, ObserveRequest{true, std::nullopt, {}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["nodes"].as_array()[1].as_object().at("node"),
            (*first)["nodes"].as_array()[1].as_object().at("node"));
}

TEST(AccessibilityPaging, PageEndsAtItsTimeBudgetWithACursor) {
  ScriptedApp app(10);
  app.world.at_read("AXRole", 4, [&] { app.world.clock.advance(std::chrono::milliseconds(150)); });
  auto page = observe_accessibility(app.p, app.flags, app.session, ObserveRequest{true, std::nullopt, {}});
  ASSERT_TRUE(page);
  EXPECT_LT(node_names(*page).size(), 11u);
  EXPECT_TRUE((*page)["node_enumeration"].as_object().at("next_cursor").is_string());
}

TEST(AccessibilityFocusRace, FocusMovingDuringAnObservation) {
  struct Case {
    std::string name;
    bool semantic;
    bool with_cursor;
    std::string expected;  // "changed" evidence, or the failure text
  };
  const Case cases[] = {
      {"W reports a changed focus", true, false, "changed"},
      {"S fails", false, false, "Window focus changed during observation"},
      {"T fails with a stale cursor", true, true, "The foreground window changed during semantic traversal"},
  };
  for (const auto& c : cases) {
    ScriptedApp app(30);
    std::optional<std::string> cursor;
    if (c.with_cursor) {
      auto first = observe_accessibility(app.p, app.flags, app.session, ObserveRequest{true, std::nullopt, {}});
      ASSERT_TRUE(first);
      cursor = std::string((*first)["node_enumeration"].as_object().at("next_cursor").as_string());
    }
    // Another window of the same application takes the focus after the first verification.
    auto other = app.add("other", "AXWindow", "Other", {900, 100, 300, 300});
    app.world.at_read("AXFocusedWindow", 3, [&] {
      app.world.set_attribute(app.app, "AXFocusedWindow", platform::AxValue{other});
    });
    auto result = observe_accessibility(app.p, app.flags, app.session, ObserveRequest{c.semantic, cursor, {}});
    if (c.expected == "changed") {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ((*result)["focus_status"], "changed") << c.name;
      EXPECT_TRUE((*result)["nodes"].as_array().empty()) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, c.expected) << c.name;
    }
    EXPECT_FALSE(app.session.tree.window.has_value()) << c.name;
  }
}

TEST(AccessibilityRefresh, RetainedControlsAreVerifiedAgain) {
  ScriptedApp app(5);
  auto first = observe_accessibility(app.p, app.flags, app.session, ObserveRequest{true, std::nullopt, {}});
  ASSERT_TRUE(first);
  const std::string button(( *first)["nodes"].as_array()[1].as_object().at("node").as_string());
  struct Case {
    std::vector<std::string> references;
    std::function<void()> change;
    std::string failure;  // empty: succeeds
  };
  const Case cases[] = {
      {{button, button}, [] {}, ""},
      {std::vector<std::string>(9, button), [] {}, "Too many retained controls"},
      {{"n-unknown"}, [] {}, "The control was not retained"},
      {{button},
       [&] {
         app.world.set_attribute(platform::ScriptedWorld::ref("button0"), "AXTitle",
                                 platform::AxValue{std::string("Renamed")});
       },
       "The observed control changed"},
  };
  for (const auto& c : cases) {
    c.change();
    auto r = observe_accessibility(app.p, app.flags, app.session, ObserveRequest{true, std::nullopt, c.references});
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ((*r)["nodes"].as_array().size(), 3u);  // the focused field, then both references
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.failure);
    }
  }
}

TEST(AccessibilityOperations, RefusalsAndThePreflightAgreeWithTheAct) {
  ScriptedApp app(0);
  auto row = app.add("row", "AXRow", "Row", {110, 400, 100, 20}, {"AXSelected"});
  app.world.set_attribute(row, "AXSelected", platform::AxValue{false});
  // A flag that reads as a number (NaN) counts as unreadable, not as true.
  auto odd = app.add("odd", "AXButton", "Odd", {110, 440, 100, 20});
  app.world.set_attribute(odd, "AXEnabled", platform::AxValue{std::nan("")});
  app.world.set_attribute(app.window, "AXChildren",
                          platform::AxValue{platform::AxArray{platform::AxValue{app.entry}, platform::AxValue{row},
                                                              platform::AxValue{odd}}});
  auto observed = observe_accessibility(app.p, app.flags, app.session, ObserveRequest{true, std::nullopt, {}});
  ASSERT_TRUE(observed);
  std::string row_id;
  for (const auto& n : (*observed)["nodes"].as_array()) {
    const auto& o = n.as_object();
    if (o.at("name") == "Row") row_id = std::string(o.at("node").as_string());
    if (o.at("name") == "Odd") {
      EXPECT_TRUE(o.at("enabled").is_null());
    }
  }
  ASSERT_FALSE(row_id.empty()) << json::to_string(*observed);

  const std::string focused = app.session.focused_control->node;
  struct Case {
    std::string name;
    capture_wire::OperationRequest request;
    json::Object preflight;
  };
  const auto req = [](std::string target, capture_wire::Operation op, std::optional<json::Value> value,
                      std::optional<json::Value> expected, std::optional<std::string> action = std::nullopt) {
    return capture_wire::OperationRequest{std::move(target), op, std::move(action), std::move(value),
                                          std::move(expected)};
  };
  const json::Object refused_selection{{"outcome", "rejected"},
                                       {"status", "rejected"},
                                       {"executed", false},
                                       {"error", "The selection capability or state changed"},
                                       {"code", "macos_semantic_target_changed"}};
  const Case cases[] = {
      {"selection with a boolean value",
       req(row_id, capture_wire::Operation::set_selected, json::Value(true), json::Value(false)),
       json::Object{{"ready", true}}},
      {"selection value that is not a boolean",
       req(row_id, capture_wire::Operation::set_selected, json::Value("yes"), json::Value(false)), refused_selection},
      {"set_value with a control character",
       req(focused, capture_wire::Operation::set_value, json::Value("a\tb"), json::Value("hello")),
       json::Object{
           {"outcome", "rejected"}, {"status", "rejected"}, {"executed", false}, {"error", "Unsupported text value"}}},
      {"set_value over an old value that changed",
       req(focused, capture_wire::Operation::set_value, json::Value("x"), json::Value("bye")),
       json::Object{{"outcome", "rejected"},
                    {"status", "rejected"},
                    {"executed", false},
                    {"error", "The value changed before input"}}},
      {"set_value ready",
       req(focused, capture_wire::Operation::set_value, json::Value("xin chào"), json::Value("hello")),
       json::Object{{"ready", true}}},
      {"focus is not carried out", req(focused, capture_wire::Operation::focus, std::nullopt, std::nullopt),
       json::Object{{"outcome", "rejected"},
                    {"status", "rejected"},
                    {"executed", false},
                    {"error", "The focused control does not support the requested operation"}}},
      {"unknown window", req("w-none", capture_wire::Operation::activate_window, std::nullopt, std::nullopt),
       json::Object{{"outcome", "rejected"},
                    {"status", "rejected"},
                    {"executed", false},
                    {"error", "Use a current window with the published activate_window operation"},
                    {"code", "macos_window_unavailable"}}},
  };
  for (const auto& c : cases) {
    app.refresh_evidence();
    EXPECT_EQ(perform_operation(app.p, app.flags, app.session, c.request, false), c.preflight) << c.name;
    if (c.preflight.contains("ready")) continue;
    EXPECT_EQ(perform_operation(app.p, app.flags, app.session, c.request, true), c.preflight) << c.name;
  }
  EXPECT_TRUE(app.world.ax_log().empty());  // nothing was acted on

  app.refresh_evidence();
  auto written = perform_operation(
      app.p, app.flags, app.session,
      req(focused, capture_wire::Operation::set_value, json::Value("xin chào"), json::Value("hello")), true);
  EXPECT_EQ(written, (json::Object{{"executed", true}, {"verified", true}, {"text_readback_verified", true}}));
}

TEST(TextRead, PagesCountUnicodeScalars) {
  struct Case {
    std::uint64_t offset, limit;
    std::string text;      // the page, or the failure
    json::Value next;      // next_offset
  };
  const std::string text = "ab😀đefghij";  // ten scalars, the emoji two UTF-16 units
  const Case cases[] = {
      {0, 4, "ab😀đ", json::Value(4)},
      {8, 4, "ij", json::Value()},
      {10, 4, "", json::Value()},
      {11, 4, "Text offset is outside the current target", json::Value()},
      {11, 0, "Text limit must be between 1 and 4096", json::Value()},
      {0, 4097, "Text limit must be between 1 and 4096", json::Value()},
  };
  for (const auto& c : cases) {
    auto page = text_page(text, "text", c.offset, c.limit);
    if (!page) {
      EXPECT_EQ(page.error().message, c.text);
      continue;
    }
    EXPECT_EQ((*page)["text"], json::Value(c.text.c_str()));
    EXPECT_EQ((*page)["next_offset"], c.next);
    EXPECT_EQ((*page)["truncated"], !c.next.is_null());
  }
}

}  // namespace
}  // namespace kovra::capture_helper

namespace kovra::capture_helper {
namespace {

TEST(AccessibilityOperations, ListedWindowIsActivatedOnlyWhileItIsTheOneObserved) {
  testing::ScriptedApp app(1);
  app.world.remove_node(app.window);
  platform::ScriptedNode window;
  window.pid = testing::ScriptedApp::kPid;
  window.actions = {"AXRaise"};
  window.attributes["AXRole"] = platform::AxValue{std::string("AXWindow")};
  window.attributes["AXTitle"] = platform::AxValue{std::string("Main")};
  window.attributes["AXPosition"] = platform::AxValue{platform::PointF{100, 100}};
  window.attributes["AXSize"] = platform::AxValue{platform::AxSize{800, 600}};
  window.attributes["AXChildren"] = platform::AxValue{platform::AxArray{platform::AxValue{app.entry}}};
  app.world.add_node("window", std::move(window));
  const auto record = [](int number) {
    return json::Object{{"kCGWindowNumber", number},   {"kCGWindowOwnerPID", testing::ScriptedApp::kPid},
                        {"kCGWindowLayer", 0},         {"kCGWindowSharingState", 1},
                        {"kCGWindowBounds", json::Object{{"X", 100}, {"Y", 100}, {"Width", 800}, {"Height", 600}}}};
  };
  app.world.set_window_list(json::Array{record(5)});
  auto observed = observe_accessibility(app.p, app.flags, app.session, ObserveRequest{true, std::nullopt, {}});
  ASSERT_TRUE(observed);
  const auto& listed = (*observed)["active_windows"].as_array().at(0).as_object();
  EXPECT_EQ(listed.at("window_operations"), (json::Array{"activate_window"}));
  EXPECT_EQ(listed.at("active"), true);
  const std::string id(listed.at("window").as_string());
  const capture_wire::OperationRequest activate{id, capture_wire::Operation::activate_window, std::nullopt,
                                                std::nullopt, std::nullopt};

  EXPECT_EQ(perform_operation(app.p, app.flags, app.session, activate, false), (json::Object{{"ready", true}}));
  EXPECT_EQ(
      perform_operation(app.p, app.flags, app.session, activate, true),
      (json::Object{{"outcome", "succeeded"}, {"executed", false}, {"verified", true}, {"already_active", true}}));

  // Focused elsewhere: the window is raised, but the raise is not confirmed as activation.
  app.world.set_attribute(app.app, "AXFocusedWindow", platform::AxValue{app.entry});
  EXPECT_EQ(perform_operation(app.p, app.flags, app.session, activate, true),
            (json::Object{{"executed", true}, {"verified", false}, {"code", "macos_window_activation_unconfirmed"}}));
  EXPECT_EQ(app.world.ax_log(), (std::vector<std::string>{"perform window AXRaise"}));

  // Another window number at the same place: no longer the window observed.
  app.world.set_window_list(json::Array{record(6)});
  const auto changed = perform_operation(app.p, app.flags, app.session, activate, false);
  EXPECT_EQ(changed.at("error"), "The observed window changed");
  EXPECT_EQ(changed.at("code"), "macos_window_unavailable");
}

}  // namespace
}  // namespace kovra::capture_helper
