/*
 * Builds a fake accessibility tree in a scripted world and pairs it with a capture session, so
 * accessibility code can run against known nodes. The constructor makes the window first, then the
 * children that point back to it, then the application node that names the window and the focused
 * field. It ends by giving the session a display scope and a confirmation time taken from the
 * world's clock.
 */
#pragma once
// A scripted application for the helper's accessibility tests: one window inside the shared
// display, a focused text field and as many buttons as a test asks for, with a capture session
// whose screen evidence is current.

#include <memory>
#include <set>
#include <string>

#include "kovra/capture_helper/capture_session.hpp"
#include "kovra/platform/scripted.hpp"

namespace kovra::capture_helper::testing {

class ScriptedApp {
 public:
  static constexpr int kPid = 42;
  static constexpr std::uint64_t kStart = 777;

  explicit ScriptedApp(int buttons) {
    using platform::AxValue;
    world.set_frontmost(kPid);
    world.set_process_start(kPid, kStart);
    // The window comes before any call of add, which copies this reference into AXWindow and
    // AXParent of the new node.
    window = world.add_node("window", node("AXWindow", "Main", {100, 100, 800, 600}));
    world.set_attribute(window, "AXWindow", AxValue{window});
    platform::AxArray children;
    entry = add("entry", "AXTextField", "Name", {110, 110, 200, 20});
    world.set_attribute(entry, "AXValue", AxValue{std::string("hello")});
    // A caret with nothing selected, just after the five letters of "hello".
    world.set_attribute(entry, "AXSelectedTextRange", AxValue{platform::AxRange{5, 0}});
    children.push_back(AxValue{entry});
    for (int i = 0; i < buttons; ++i) {
      // Ten buttons to a row, 60 apart, with rows 30 apart: button 23 lands at x 110 + 3 * 60 =
      // 290 and y 150 + 2 * 30 = 210. Up to 180 buttons stay inside the window's frame.
      auto b = add("button" + std::to_string(i), "AXButton", "Button " + std::to_string(i),
                   {110.0 + (i % 10) * 60, 150.0 + (i / 10) * 30, 50, 20});
      children.push_back(AxValue{b});
    }
    world.set_attribute(window, "AXChildren", AxValue{children});
    platform::ScriptedNode app_node;
    app_node.pid = kPid;
    app = world.add_node("app:" + std::to_string(kPid), std::move(app_node));
    world.set_attribute(app, "AXFocusedWindow", AxValue{window});
    world.set_attribute(app, "AXFocusedUIElement", AxValue{entry});
    world.set_attribute(app, "AXWindows", AxValue{platform::AxArray{AxValue{window}}});

    scope = std::make_shared<Scope>(Scope{"scripted-display-1", nullptr, {0, 0, 1920, 1080}, 1});
    session.scope = scope;
    session.state = std::make_shared<StreamState>();
    session.state->confirmed_at = world.clock.now();
  }

  platform::AxRef add(const std::string& id, const std::string& role, const std::string& title, platform::RectF frame,
                      std::set<std::string> settable = {}) {
    auto n = node(role, title, frame);
    n.settable = std::move(settable);
    n.attributes["AXWindow"] = platform::AxValue{window};
    n.attributes["AXParent"] = platform::AxValue{window};
    if (role == "AXButton") n.actions = {"AXPress"};
    // A text field ends with AXValue as its one settable attribute, whatever the caller passed.
    if (role == "AXTextField") n.settable = {"AXValue"};
    return world.add_node(id, std::move(n));
  }

  // Keeps the screen evidence current at the scripted clock's time.
  void refresh_evidence() {
    std::lock_guard lock(session.state->mu);
    session.state->confirmed_at = world.clock.now();
  }

  platform::ScriptedWorld world;
  // Declared after world because its initializer calls into world, and members are initialized in
  // the order of declaration.
  platform::Platform p = world.platform();
  Flags flags;
  std::shared_ptr<Scope> scope;
  CaptureSession session;
  platform::AxRef app, window, entry;

 private:
  static platform::ScriptedNode node(const std::string& role, const std::string& title, platform::RectF f) {
    platform::ScriptedNode n;
    n.pid = kPid;
    n.attributes["AXRole"] = platform::AxValue{role};
    n.attributes["AXTitle"] = platform::AxValue{title};
    n.attributes["AXEnabled"] = platform::AxValue{true};
    n.attributes["AXPosition"] = platform::AxValue{platform::PointF{f.x, f.y}};
    n.attributes["AXSize"] = platform::AxValue{platform::AxSize{f.width, f.height}};
    return n;
  }
};

}  // namespace kovra::capture_helper::testing
