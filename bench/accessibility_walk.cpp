// The capture helper's walk of a window with 1,500 accessible elements on the scripted back end:
// the cost of one page (at most 18 reported controls, 120 ms budget) and of the whole tree, which
// stops at 512 visited elements.

#include <benchmark/benchmark.h>

#include <memory>

#include "kovra/capture_helper/observe.hpp"
#include "kovra/platform/scripted.hpp"

namespace bench_accessibility_walk {
namespace {

using namespace kovra;

// Builds a scripted desktop whose frontmost process has one window full of buttons, and pages
// through it with the capture helper. The constructor links application, window and buttons by
// reference, and walk() follows cursors from page to page. Both benchmarks build the world before
// their timed loop, so only observation is measured.
struct World {
  static constexpr int kPid = 7;
  platform::ScriptedWorld world;
  // Initialised from world, so it must stay declared after it.
  platform::Platform p = world.platform();
  capture_helper::Flags flags;
  capture_helper::CaptureSession session;

  explicit World(int elements) {
    world.set_frontmost(kPid);
    world.set_process_start(kPid, 1);
    // Taken before the window node exists: each button names its window through this reference,
    // and the node added below under the same name "window" completes the link.
    const auto window = platform::ScriptedWorld::ref("window");
    platform::AxArray children;
    for (int i = 0; i < elements; ++i) {
      // Buttons fill rows of 40 at a 20-point pitch, and being 18 wide they never overlap. Button
      // 41 lands at x 30, y 60; with 1,500 elements the last row starts at y 780, still inside the
      // 1000 by 1000 window.
      platform::ScriptedNode n =
          node("AXButton", "Button " + std::to_string(i), {10.0 + i % 40 * 20, 40.0 + i / 40 * 20, 18, 18});
      n.attributes["AXWindow"] = platform::AxValue{window};
      n.actions = {"AXPress"};
      children.push_back(platform::AxValue{world.add_node("b" + std::to_string(i), std::move(n))});
    }
    auto w = node("AXWindow", "Main", {0, 0, 1000, 1000});
    w.attributes["AXChildren"] = platform::AxValue{children};
    world.add_node("window", std::move(w));
    platform::ScriptedNode app;
    app.pid = kPid;
    app.attributes["AXFocusedWindow"] = platform::AxValue{window};
    world.add_node("app:" + std::to_string(kPid), std::move(app));
    session.scope = std::make_shared<capture_helper::Scope>(
        capture_helper::Scope{"scripted-display-1", nullptr, {0, 0, 1920, 1080}, 1});
    session.state = std::make_shared<capture_helper::StreamState>();
  }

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

  // W, then T until no cursor is issued; the number of elements visited.
  std::uint64_t walk() {
    auto page = capture_helper::observe_accessibility(p, flags, session, {true, std::nullopt, {}});
    while (page) {
      const auto& e = (*page)["node_enumeration"].as_object();
      if (!e.at("next_cursor").is_string()) return e.at("visited").to_number<std::uint64_t>();
      // The cursor is copied into its own string because e refers into page, which this assignment
      // replaces.
      page = capture_helper::observe_accessibility(p, flags, session,
                                                   {true, std::string(e.at("next_cursor").as_string()), {}});
    }
    return 0;
  }
};

void BM_FirstPageOf1500Elements(benchmark::State& state) {
  World w(1500);
  for (auto _ : state) {
    // With no cursor passed, each iteration asks for the first page again.
    benchmark::DoNotOptimize(capture_helper::observe_accessibility(w.p, w.flags, w.session, {true, std::nullopt, {}}));
  }
}
BENCHMARK(BM_FirstPageOf1500Elements)->Unit(benchmark::kMillisecond);

void BM_WholeWalkOf1500Elements(benchmark::State& state) {
  World w(1500);
  std::uint64_t visited = 0;
  // Each iteration overwrites the count, so the counter reports the last walk, not a total.
  for (auto _ : state) visited = w.walk();
  state.counters["visited"] = double(visited);
}
BENCHMARK(BM_WholeWalkOf1500Elements)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_accessibility_walk
