#pragma once
// The desktop surface driver: the batch runner's view of the person's applications. It lists the
// focused window's controls from the capture helper's accessibility walk, names them with short
// ids ("c" controls, "w" windows, "p" continuation pages, one counter for all three), and carries
// out steps through the helper's verified operations (invoke, set_value, set_selected,
// activate_window) and its input requests, and through the system's tools for open, copy and
// paste. Every operation blocks on the capture pipe, so each runs on the blocking pool.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kovra/base/async/wait.hpp"
#include "kovra/base/json.hpp"
#include "kovra/capture_wire/requests.hpp"
#include "kovra/tools_common/surface_driver.hpp"
#include "kovra/tools_computer/capture_client.hpp"
#include "kovra/tools_computer/desktop_apps.hpp"
#include "kovra/tools_computer/desktop_shot.hpp"

namespace kovra::tools_computer {

// What the driver keeps between observations and steps of one computer session.
struct DesktopState {
  struct Entry {
    std::string node;    // the helper's reference of the element
    std::string window;  // the helper's window id
    std::string role;    // the accessibility role word ("AXButton")
    std::string name;
    std::optional<std::string> value;
    std::vector<std::string> actions;
    std::vector<std::string> operations;
    std::optional<bool> selected;
    bool focused = false;
    std::optional<int> pid;  // the process of its window, as the helper's record names it
    // Read over the accessibility bus from a window without the keyboard focus: `node` is empty
    // until a step brings the window to the front and the helper's walk finds the control again.
    bool from_bus() const { return node.empty(); }
  };
  std::uint64_t counter = 0;
  std::map<std::string, Entry> controls;            // "c<N>"
  std::map<std::string, std::string> node_ids;      // helper node -> "c<N>"
  std::map<std::string, std::string> windows;       // "w<N>" -> helper window id
  std::map<std::string, std::string> window_ids;    // helper window id -> "w<N>"
  std::map<std::string, std::string> window_names;  // helper window id -> title
  std::map<std::string, int> window_pids;           // helper window id -> its process
  std::deque<std::pair<std::string, std::vector<tools_common::surface::Control>>> pages;
  // What the latest screenshot showed: pixel steps are mapped through it, and a zoom starts from it.
  using Shot = shot::Shot;
  std::optional<Shot> shot;
  // Until when input the X server sees may be the driver's own: the helper posts it, and the
  // person's own use of mouse and keyboard is told apart from it by time alone.
  std::optional<std::chrono::steady_clock::time_point> own_input_until;

  std::string next(char prefix) { return prefix + std::to_string(++counter); }
  // Forgets the screenshot and the stored pages; the ids stay.
  void reset() {
    pages.clear();
    shot.reset();
  }
};

// "AXButton" -> "button": the role word the model reads.
std::string role_name(std::string_view role);
// Whether a control of this role takes typed text.
bool is_text_entry(std::string_view role);

class DesktopDriver final : public tools_common::surface::SurfaceDriver {
 public:
  // `apps` answers which application is where on screen; by default the X display's window manager.
  DesktopDriver(std::shared_ptr<DesktopState> state, std::shared_ptr<CaptureSession> session,
                async::Executor blocking, async::CancellationToken cancel, ScreenAppsSource apps = {});

  async::Task<Result<tools_common::surface::Observed>> observe(tools_common::surface::ObserveRequest request) override;
  async::Task<Result<std::vector<tools_common::surface::Window>>> windows() override;
  async::Task<Result<std::optional<std::string>>> perform(tools_common::surface::Step step) override;
  async::Task<Result<bool>> appears(std::string text) override;
  async::Task<Result<bool>> enters_password(tools_common::surface::Step step) override;
  async::Task<std::optional<std::string>> name(std::string id) override;
  async::Task<std::optional<tools_common::surface::LabelledTarget>> target(tools_common::surface::Step step) override;
  async::Task<std::vector<std::optional<tools_common::surface::LabelledTarget>>> plan(
      std::vector<tools_common::surface::Step> steps) override;
  bool knows_targets() const override { return true; }
  std::optional<async::Instant> last_user_input() const override;
  async::Task<Result<void>> settle(async::Duration budget) override;
  tools_common::surface::Include after_batch_include(bool positional, bool completed) const override;

  // The blocking bodies, public for the driver's own tests.
  Result<tools_common::surface::Observed> observe_now(const tools_common::surface::ObserveRequest& request);
  Result<std::optional<std::string>> perform_now(const tools_common::surface::Step& step);
  std::optional<tools_common::surface::LabelledTarget> target_now(const tools_common::surface::Step& step);
  std::vector<std::optional<tools_common::surface::LabelledTarget>> plan_now(
      const std::vector<tools_common::surface::Step>& steps);
  Result<bool> appears_now(const std::string& text);

 private:
  struct Walk {
    json::Array nodes;
    json::Array windows;
  };
  // The helper's keyboard window and focused control, as a fresh sample published them.
  struct Keyboard {
    std::string window;
    std::optional<std::string> control;
    std::string control_name;
    std::string control_role;
  };
  Result<Keyboard> keyboard();
  Result<void> focus_control(const std::string& id);
  // The focused window's controls, page after page, within a time and a count; `enough`, when
  // given, ends the walk at the first window or control record it accepts.
  Result<Walk> walk(std::chrono::milliseconds budget = std::chrono::milliseconds(900), std::size_t controls = 120,
                    const std::function<bool(const json::Object&)>& enough = {});
  std::vector<tools_common::surface::Control> controls_of(const Walk& walk);
  std::vector<tools_common::surface::Window> windows_of(const json::Array& windows);
  Result<const DesktopState::Entry*> entry(const std::string& id) const;
  // The entry of a control the helper can act on: a control read from another window over the
  // bus is brought to the front with its window and found again in the helper's walk.
  Result<const DesktopState::Entry*> reachable(const std::string& id);
  // Observation parts (desktop_observe.cpp).
  tools_common::surface::Size main_screen() const;
  void list_window(const tools_common::surface::ObserveRequest& request, Walk& walked,
                   tools_common::surface::Observation& out);
  void search(const std::string& wanted, const std::optional<std::string>& window, Walk& walked,
              tools_common::surface::Observation& out);
  // A window's controls read over the accessibility bus; `wanted`, when given, keeps only those
  // whose name or value holds it.
  std::vector<tools_common::surface::Control> bus_controls(const std::string& helper_window,
                                                           const std::optional<std::string>& wanted,
                                                           std::size_t at_most);
  Result<void> screenshot(const tools_common::surface::ObserveRequest& request, tools_common::surface::Observed& out);
  std::optional<tools_common::surface::Control> menu_bar(const std::string& helper_window);
  std::string read_text(const DesktopState::Entry& entry) const;
  tools_common::surface::Control control_line(const std::string& id, const DesktopState::Entry& entry) const;
  Result<json::Object> operate(const json::Object& request, const std::string& subject);
  // The helper's verdict on a checked exchange, its "result" record; a failed exchange or a reply
  // without one is the step's failure.
  Result<json::Object> verdict(const Result<json::Value>& reply, const std::string& subject) const;
  Result<void> press(const std::string& id);
  Result<void> set_text(const std::string& id, const std::string& text);
  Result<void> toggle(const std::string& id, std::optional<bool> on);
  Result<void> select(const std::string& id, const std::string& option);
  Result<void> focus_window(const std::string& id);
  Result<void> key(const std::string& keys, const std::optional<std::string>& id);
  Result<void> type(const std::string& text);
  Result<std::string> copy();
  Result<void> paste(const std::optional<std::string>& text);
  // Marks the next 400 milliseconds as the driver's own input.
  void own_input();
  // The helper's checked input; `held` modifier keys are down while it is dispatched. A key the
  // layout in use lacks is named by `layout_key` (a chord's key, without its modifiers).
  Result<void> input(const capture_wire::Request& request, const std::string& subject,
                     const std::vector<tools_common::surface::Modifier>& held = {},
                     const std::optional<std::string>& layout_key = std::nullopt);
  // Pointer steps: screenshot pixels checked or a control's centre found, then the helper's
  // pointer input at the same place of a fresh frame.
  struct ControlAim {
    std::string id;
    tools_common::surface::Point center;  // on screen
  };
  using Aim = std::variant<tools_common::surface::Point, ControlAim>;  // a screenshot pixel, or a control
  Result<void> pointer_step(const tools_common::surface::Step& step);
  Result<Aim> aim_at(const std::optional<std::string>& id, tools_common::surface::Point pixel) const;
  Result<tools_common::surface::Point> control_center(const std::string& id) const;
  Result<capture_wire::Anchor> anchor_of(const Aim& aim, const CapturedFrame& frame) const;
  Result<void> pointer(const std::string& kind, const Aim& at, const std::optional<Aim>& to,
                       std::optional<std::int32_t> scroll, const std::vector<tools_common::surface::Modifier>& held);
  Result<void> on_screenshot(tools_common::surface::Point pixel) const;

  std::shared_ptr<DesktopState> state_;
  std::shared_ptr<CaptureSession> session_;
  async::Executor blocking_;
  async::CancellationToken cancel_;
  ScreenAppsSource apps_;
};

}  // namespace kovra::tools_computer
