// Which application each desktop step acts on, over a scripted screen: an editor on the left half
// and a browser on the right, a terminal in front, and an observation whose controls and window
// belong to the editor and the browser. Also the identity a process gives.

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "kovra/tools_computer/desktop_apps.hpp"
#include "kovra/tools_computer/desktop_driver.hpp"

namespace kovra::tools_computer {
namespace {

namespace surface = tools_common::surface;
namespace step = tools_common::surface::step;
using Plan = std::vector<std::optional<surface::LabelledTarget>>;

// Checks which application DesktopDriver names for a step, for a whole batch through plan_now and
// for a single step through target_now. Pixels become display points by way of the shot in
// DesktopState, and the scripted screen tells which process owns the point; ids lead to a pid
// through the state's controls and windows instead. In a batch the current application travels
// from step to step, starting with the one in front. The last test leaves the driver aside and
// runs process_app on a made-up process directory. These pids tie the state to the screen.
constexpr int kEditor = 100;
constexpr int kBrowser = 200;
constexpr int kTerminal = 300;

struct ScriptedWindow {
  int pid;
  double x, y, width, height;
};

// The windows and the front process stay fixed, so when a plan moves from one application to
// another, the steps alone have caused it.
class ScriptedScreen final : public ScreenApps {
 public:
  std::optional<int> frontmost_pid() override { return kTerminal; }
  // Windows are half open, so x 960 belongs to the browser and not to both. A point at y 1000 or
  // more lies in no window and has no owner.
  std::optional<int> owner_at(double x, double y) override {
    for (const auto& w : windows_) {
      if (x >= w.x && x < w.x + w.width && y >= w.y && y < w.y + w.height) return w.pid;
    }
    return std::nullopt;
  }
  // An unknown pid gives no application. The terminal's empty name is what makes the driver label
  // it by its id.
  std::optional<AppTarget> running_app(int pid) override {
    static const std::map<int, AppTarget> apps = {
        {kEditor, {"gedit", "Gedit"}}, {kBrowser, {"firefox", "Firefox"}}, {kTerminal, {"xterm", ""}}};
    auto it = apps.find(pid);
    return it == apps.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  // Top first; the bottom strip of the screen has no window.
  std::vector<ScriptedWindow> windows_ = {{kEditor, 0, 0, 960, 1000}, {kBrowser, 960, 0, 960, 1000}};
};

// Builds the expected value in the type plan_now and target_now return, so id and label are
// compared together.
std::optional<surface::LabelledTarget> app(std::string id, std::string label) {
  return surface::LabelledTarget{surface::Target{surface::TargetKind::app, std::move(id)}, std::move(label)};
}

std::shared_ptr<DesktopState> observed() {
  auto state = std::make_shared<DesktopState>();
  // A 1280 x 720 screenshot of the 1920 x 1080 display: pixel (100, 100) is the point (150, 150).
  state->shot = shot::full(1920, 1080);
  state->controls["c1"].pid = kEditor;
  state->controls["c2"].pid = kBrowser;
  state->controls["c4"];  // a control whose record named no process
  // A window id takes two hops: w3 leads to helper-window, and that name leads to the editor's
  // pid.
  state->windows["w3"] = "helper-window";
  state->window_pids["helper-window"] = kEditor;
  return state;
}

TEST(DesktopTargets, PlansTheApplicationOfEachStep) {
  const surface::Step over_editor{step::Click{100, 100, {}}};
  // Pixel y 700 times 1.5 is the point y 1050, below both windows.
  const surface::Step over_nothing{step::Click{100, 700, {}}};
  const surface::Step type{step::Type{"hi"}};
  const surface::Step open{step::Open{"notes.txt"}};
  const auto editor = app("gedit", "Gedit");
  const auto browser = app("firefox", "Firefox");
  const auto terminal = app("xterm", "xterm");  // no name: the id labels it
  struct Case {
    std::string name;
    std::vector<surface::Step> steps;
    Plan plan;
  };
  // At 1.5 points to a pixel, x 600 is 900 and still the editor, while x 1000 is 1500 and the
  // browser. The drag from c2 has its start pixel over the editor, yet plans the browser: an id
  // outweighs the pixels beside it. An open step clears the current application, so typing after
  // it has none, whereas a press names its target without changing where typing goes. Spaces
  // around an id, as in " c1 ", do not matter.
  const std::vector<Case> cases = {
      {"a click carries its application to typing and pasting",
       {over_editor, type, {step::Paste{std::nullopt}}},
       {editor, editor, editor}},
      {"after open nothing is known until a click",
       {open, type, over_editor, type},
       {std::nullopt, std::nullopt, editor, editor}},
      {"typing alone goes to the application in front", {type, {step::Copy{}}}, {terminal, terminal}},
      {"a press leaves the application in front as it was",
       {{step::Press{"c2"}}, type},
       {browser, terminal}},
      {"a text set, a window focused and a key at a control move it",
       {{step::SetText{"c2", "x"}}, type, {step::FocusWindow{"w3"}}, {step::Key{"ctrl+s", std::nullopt}},
        {step::Key{"enter", "c2"}}, type},
       {browser, browser, editor, editor, browser, browser}},
      {"pointer steps at a control go by the control",
       {{step::Move{1200, 10, "c2"}}, {step::DoubleClick{100, 100, {}, std::nullopt}},
        {step::RightClick{0, 0, "c1"}}, {step::Scroll{1000, 100, 0, 3, {}}}},
       {browser, editor, editor, browser}},
      {"a drag within one application is that one's, across two no one's",
       {{step::Drag{{10, 10}, {600, 10}, {}, std::nullopt, std::nullopt}},
        {step::Drag{{10, 10}, {1000, 10}, {}, std::nullopt, std::nullopt}}, type,
        {step::Drag{{10, 10}, {1000, 10}, {}, "c2", std::nullopt}}},
       {editor, std::nullopt, std::nullopt, browser}},
      {"a click on no window leaves typing unplanned", {over_nothing, type}, {std::nullopt, std::nullopt}},
      {"unknown ids, ids without a process and pixels off the screenshot have none",
       {{step::Press{"c99"}}, {step::Toggle{"c4", true}}, {step::Click{1280, 5, {}}}, {step::Select{" c1 ", "Red"}}},
       {std::nullopt, std::nullopt, std::nullopt, editor}},
      {"waits and browser steps act on no application",
       {{step::Wait{1.0, std::nullopt}}, {step::Navigate{"https://example.com"}}},
       {std::nullopt, std::nullopt}},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state and driver for each case keep the current application of one batch out of the
    // next.
    DesktopDriver driver(observed(), nullptr, io.get_executor(), async::CancellationToken(),
                         [] { return std::make_unique<ScriptedScreen>(); });
    EXPECT_EQ(driver.plan_now(c.steps), c.plan);
  }
}

// One step alone is judged with the application in front as the current one, whatever a batch
// before it planned.
TEST(DesktopTargets, AStepAloneActsOnTheApplicationInFront) {
  boost::asio::io_context io;
  DesktopDriver driver(observed(), nullptr, io.get_executor(), async::CancellationToken(),
                       [] { return std::make_unique<ScriptedScreen>(); });
  EXPECT_TRUE(driver.knows_targets());
  EXPECT_EQ(driver.target_now({step::Type{"hi"}}), app("xterm", "xterm"));
  EXPECT_EQ(driver.target_now({step::Press{"c1"}}), app("gedit", "Gedit"));
  // The terminal is in front, yet an open step is not put down to it.
  EXPECT_EQ(driver.target_now({step::Open{"notes.txt"}}), std::nullopt);
}

TEST(DesktopTargets, AProcessIsNamedByItsExecutable) {
  namespace fs = std::filesystem;
  // The random suffix keeps runs at the same time from sharing a directory.
  const fs::path proc = fs::temp_directory_path() / ("kovra-proc-" + std::to_string(std::random_device()()));
  fs::create_directories(proc / "10");
  // The link need not lead to a real file: the last part of its target is the name, and the same
  // in lower case is the id, so GEdit gives gedit.
  fs::create_symlink("/usr/bin/GEdit", proc / "10" / "exe");
  fs::create_directories(proc / "11");
  // Linux adds this suffix to the link once the executable is gone from its path; it must not end
  // up in the id or the name.
  fs::create_symlink("/opt/Tool (deleted)", proc / "11" / "exe");
  // Another user's process: no executable to read, only its name.
  fs::create_directories(proc / "12");
  std::ofstream(proc / "12" / "comm") << "XTerm\n";
  // Neither exe nor comm is there, so nothing names this process.
  fs::create_directories(proc / "13");
  struct Case {
    int pid;
    std::optional<AppTarget> app;
  };
  const std::vector<Case> cases = {{10, AppTarget{"gedit", "GEdit"}},
                                   {11, AppTarget{"tool", "Tool"}},
                                   {12, AppTarget{"xterm", "XTerm"}},
                                   {13, std::nullopt},
                                   {14, std::nullopt},
                                   {0, std::nullopt},
                                   {-1, std::nullopt}};
  // EXPECT goes on after a mismatch, so the directory is still removed below.
  for (const auto& c : cases) EXPECT_EQ(process_app(c.pid, proc.string()), c.app) << c.pid;
  // With an error code remove_all reports a failure instead of throwing, and a failed cleanup does
  // not fail the test.
  std::error_code ec;
  fs::remove_all(proc, ec);
  // This very process, from the real process table.
  const auto self = process_app(static_cast<int>(::getpid()));
  ASSERT_TRUE(self);
  // The id follows the name of the test binary, so renaming that build target means changing this
  // text.
  EXPECT_EQ(self->id, "test_tools_computer");
}

}  // namespace
}  // namespace kovra::tools_computer
