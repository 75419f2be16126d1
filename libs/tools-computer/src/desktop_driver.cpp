// The desktop driver: observations of the focused window and the step dispatch; its keyboard
// steps are in desktop_keyboard.cpp, its pointer steps in desktop_pointer.cpp.

#include "kovra/tools_computer/desktop_driver.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "driver_failure.hpp"
#include "json_reads.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/capture_wire/protocol.hpp"
#include "kovra/capture_wire/requests.hpp"
#include "kovra/platform/window_controls.hpp"
#include "kovra/tools_common/surface_text.hpp"
#include "kovra/tools_computer/desktop_options.hpp"
#include "kovra/tools_computer/image.hpp"
#include "kovra/tools_computer/system_tools.hpp"

namespace kovra::tools_computer {
using reads::has;
using reads::text_of;

namespace {

namespace surface = tools_common::surface;
using surface::DriverError;
using surface::DriverErrorKind;
using DriverClock = std::chrono::steady_clock;

// The walk's budget: at most this many controls and this long, as the helper pages them.
constexpr auto kWalkTime = std::chrono::milliseconds(900);
// The least time a walk with a budget is given: none in a product. A test build
// (KOVRA_DEVICE_TEST_TIMING) reads KOVRA_TEST_DESKTOP_WALK_MS, so that a test whose steps need a
// control deep in a window finds it however busy the machine, which a walk's budget alone decides
// otherwise.
std::chrono::milliseconds least_walk_time() {
#ifdef KOVRA_DEVICE_TEST_TIMING
  static const auto least = [] {
    const char* text = std::getenv("KOVRA_TEST_DESKTOP_WALK_MS");
    char* end = nullptr;
    const long long ms = text != nullptr ? std::strtoll(text, &end, 10) : 0;
    return std::chrono::milliseconds(text != nullptr && end != text && ms > 0 ? ms : 0);
  }();
  return least;
#else
  return std::chrono::milliseconds(0);
#endif
}
// How long one look of a wait searches the controls for its text.
constexpr auto kAppearsTime = std::chrono::milliseconds(400);
// The most a walk of the whole tree reports: the helper visits at most 512 elements of a tree.
constexpr std::size_t kWalkAll = 512;
// How long select looks for the options of a list or menu it opened. A look walks the window's
// tree over the accessibility bus page by page, and an opened list sits deep in it: on a loaded
// machine one walk to a menu's items takes 3 to 4 seconds, so the time leaves room for a few
// looks. Only a missing option waits it out.
constexpr auto kOptionsShowTime = std::chrono::seconds(10);


std::vector<std::string> texts_of(const json::Object& o, std::string_view name) {
  std::vector<std::string> out;
  const auto* v = o.if_contains(name);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

bool toggles(std::string_view role) { return role == "AXCheckBox" || role == "AXRadioButton" || role == "AXSwitch"; }
bool chooses(std::string_view role) {
  return role == "AXComboBox" || role == "AXPopUpButton" || role == "AXMenuButton" || role == "AXMenuBarItem" ||
         role == "AXList" || role == "AXMenuBar";
}

// The action an invoke names: the element's own first of the pressing actions.
std::optional<std::string> press_action(const std::vector<std::string>& actions) {
  for (const auto& a : actions) {
    if (a == "AXPick" || a == "AXOpen" || a == "AXConfirm" || a == "AXPress") return a;
  }
  if (!actions.empty()) return actions.front();
  return std::nullopt;
}

// The roles whose elements are options of a list or menu.
bool option_role(std::string_view role) {
  return role == "AXMenuItem" || role == "AXMenu" || role == "AXMenuBarItem" || role == "AXCell" || role == "AXRow" ||
         role == "AXRadioButton";
}

}  // namespace

bool is_text_entry(std::string_view role) {
  return role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox";
}

std::string role_name(std::string_view role) {
  if (role == "AXSearchField") return "search field";
  if (role == "AXSecureTextField") return "password field";
  if (role == "AXSwitch" || role == "AXToggle") return "switch";
  if (role == "AXStaticText") return "text";
  while (role.starts_with("AX")) role.remove_prefix(2);
  // The words of the role: a blank before each capital but the first, all in lower case.
  std::string out;
  for (std::size_t i = 0; i < role.size();) {
    const std::size_t at = i;
    const char32_t c = unicode::next(role, i);
    const bool capital = (c >= U'A' && c <= U'Z') || (c > 0xBF && unicode::is_uppercase(c));
    if (capital && at > 0) out += ' ';
    out += unicode::to_lower(role.substr(at, i - at));
  }
  return out;
}

DesktopDriver::DesktopDriver(std::shared_ptr<DesktopState> state, std::shared_ptr<CaptureSession> session,
                             async::Executor blocking, async::CancellationToken cancel, ScreenAppsSource apps)
    : state_(std::move(state)),
      session_(std::move(session)),
      blocking_(std::move(blocking)),
      cancel_(std::move(cancel)),
      apps_(apps ? std::move(apps) : ScreenAppsSource(x11_screen_apps)) {}

Result<DesktopDriver::Walk> DesktopDriver::walk(std::chrono::milliseconds budget, std::size_t controls,
                                                const std::function<bool(const json::Object&)>& enough) {
  if (!session_) return failure(DriverErrorKind::session_lost, "No screen is shared; ask the user to share one.");
  if (session_->ended()) return failure(DriverErrorKind::session_lost, "Screen sharing ended.");
  auto first = session_->evidence(capture_wire::command::semantic_snapshot);
  if (!first) return failure(DriverErrorKind::failed, first.error().message);
  // The budget is the walk's: the first reply also verified the focused window and listed the
  // windows, which a loaded machine may take most of a second for.
  if (budget.count() > 0) budget = std::max(budget, least_walk_time());
  const auto start = DriverClock::now();
  Walk out;
  std::set<std::string> seen;
  bool found = false;
  auto take = [&](json::Object& evidence) {
    if (auto* nodes = evidence.if_contains("nodes"); nodes && nodes->is_array()) {
      // The helper repeats the focused control on every page.
      for (auto& n : nodes->get_array()) {
        const auto node = n.is_object() ? text_of(n.get_object(), "node") : std::nullopt;
        if (node && !seen.insert(*node).second) continue;
        found = found || (enough && n.is_object() && enough(n.get_object()));
        out.nodes.push_back(std::move(n));
      }
    }
    const auto* e = evidence.if_contains("node_enumeration");
    return e && e->is_object() ? text_of(e->get_object(), "next_cursor") : std::nullopt;
  };
  if (auto* windows = first->if_contains("active_windows"); windows && windows->is_array()) {
    out.windows = windows->get_array();
  }
  found = enough && std::any_of(out.windows.begin(), out.windows.end(),
                                [&](const json::Value& w) { return w.is_object() && enough(w.get_object()); });
  auto cursor = take(*first);
  while (cursor && !found && out.nodes.size() < controls && DriverClock::now() - start < budget) {
    auto page = session_->evidence(capture_wire::command::semantic_page, json::to_string(json::Value(cursor->c_str())));
    if (!page) break;
    cursor = take(*page);
  }
  return out;
}

std::vector<surface::Window> DesktopDriver::windows_of(const json::Array& windows) {
  std::vector<surface::Window> out;
  for (const auto& w : windows) {
    if (!w.is_object()) continue;
    const auto& o = w.get_object();
    const auto helper_id = text_of(o, "window");
    if (!helper_id) continue;
    auto& id = state_->window_ids[*helper_id];
    if (id.empty()) {
      id = state_->next('w');
      state_->windows[id] = *helper_id;
    }
    surface::Window window;
    window.id = id;
    window.title = text_of(o, "name").value_or("");
    state_->window_names[*helper_id] = window.title;
    if (const auto pid = reads::pid_of(o, "application")) state_->window_pids[*helper_id] = *pid;
    const auto* active = o.if_contains("active");
    window.focused = active && active->is_bool() && active->get_bool();
    out.push_back(std::move(window));
  }
  return out;
}

std::vector<surface::Control> DesktopDriver::controls_of(const Walk& walk) {
  std::vector<surface::Control> out;
  for (const auto& n : walk.nodes) {
    if (!n.is_object()) continue;
    const auto& o = n.get_object();
    const auto node = text_of(o, "node");
    const auto role = text_of(o, "role");
    if (!node || !role) continue;
    auto& id = state_->node_ids[*node];
    if (id.empty()) id = state_->next('c');
    DesktopState::Entry entry;
    entry.node = *node;
    entry.window = text_of(o, "window").value_or("");
    entry.role = *role;
    entry.name = text_of(o, "name").value_or("");
    entry.value = text_of(o, "value");
    entry.actions = texts_of(o, "semantic_actions");
    entry.operations = texts_of(o, "semantic_operations");
    if (const auto* s = o.if_contains("semantic_selection"); s && s->is_object()) {
      if (const auto* v = s->get_object().if_contains("selected"); v && v->is_bool()) entry.selected = v->get_bool();
    }
    entry.focused = o.contains("focused") && o.at("focused") == json::Value(true);
    entry.pid = reads::pid_of(o, "application");
    bool disabled = o.contains("enabled") && o.at("enabled") == json::Value(false);
    auto control = control_line(id, entry);
    if (disabled) control.states.insert(control.states.begin() + (entry.focused ? 1 : 0), "disabled");
    state_->controls[id] = std::move(entry);
    out.push_back(std::move(control));
  }
  return out;
}

surface::Control DesktopDriver::control_line(const std::string& id, const DesktopState::Entry& entry) const {
  surface::Control control;
  control.id = id;
  control.role = role_name(entry.role);
  control.name = entry.name;
  control.value = entry.value;
  if (entry.focused) control.states.emplace_back("focused");
  if (entry.selected == true) control.states.emplace_back(toggles(entry.role) ? "checked" : "selected");
  // A control read from another window is pressed once its window is in front.
  if (has(entry.operations, "invoke") || (entry.from_bus() && !entry.actions.empty() && !is_text_entry(entry.role))) {
    control.steps.emplace_back("press");
  }
  if (has(entry.operations, "set_value") || is_text_entry(entry.role)) control.steps.emplace_back("set_text");
  if (chooses(entry.role)) control.steps.emplace_back("select");
  if (toggles(entry.role)) control.steps.emplace_back("toggle");
  return control;
}

Result<const DesktopState::Entry*> DesktopDriver::entry(const std::string& id) const {
  const auto trimmed = std::string(unicode::trim(id));
  auto it = state_->controls.find(trimmed);
  if (it == state_->controls.end()) {
    return failure(DriverErrorKind::stale, "There is no control or window \"" + id + "\" in the latest observation.");
  }
  return &it->second;
}

Result<const DesktopState::Entry*> DesktopDriver::reachable(const std::string& id) {
  KOVRA_TRY(const auto* e, entry(id));
  if (!e->from_bus()) return e;
  const auto window = state_->window_ids.find(e->window);
  if (window == state_->window_ids.end()) return failure(DriverErrorKind::stale, id + " is no longer on screen.");
  KOVRA_TRY_VOID(focus_window(window->second));
  const std::string role = e->role;
  const std::string name = e->name;
  const auto same = [&](const json::Object& record) {
    return record.contains("node") && text_of(record, "role") == role && text_of(record, "name") == name;
  };
  auto walked = walk(kWalkTime, kWalkAll, same);
  if (!walked) return std::move(walked).error();
  for (const auto& n : walked->nodes) {
    if (!n.is_object() || !same(n.get_object())) continue;
    // The helper's node takes over the id the model was shown.
    state_->node_ids[*text_of(n.get_object(), "node")] = std::string(unicode::trim(id));
    controls_of(*walked);
    return entry(id);
  }
  return failure(DriverErrorKind::stale, id + " is no longer on screen.");
}

Result<json::Object> DesktopDriver::verdict(const Result<json::Value>& reply, const std::string& subject) const {
  if (!reply) {
    if (session_->ended()) return failure(DriverErrorKind::session_lost, "Screen sharing ended.");
    return failure(DriverErrorKind::uncertain, reply.error().message);
  }
  const auto* result = reply->get_object().if_contains("result");
  if (result == nullptr || !result->is_object()) {
    return failure(DriverErrorKind::uncertain, subject + ": the helper gave no result.");
  }
  return result->get_object();
}

// One verified operation of the helper: a preflight, then the act; the act's result.
Result<json::Object> DesktopDriver::operate(const json::Object& request, const std::string& subject) {
  if (!session_ || session_->ended()) return failure(DriverErrorKind::session_lost, "Screen sharing ended.");
  const std::string payload = json::to_string(request);
  // A toolkit may be between two focus states right after the previous step: a refused preflight
  // sent nothing, so it is asked once more after a short pause and a fresh focus sample.
  bool retried = false;
  json::Object acted;
  for (char command : {capture_wire::command::preflight_operation, capture_wire::command::act}) {
    auto reply = session_->exchange(command, payload);
    if (reply && command == capture_wire::command::preflight_operation && !retried) {
      const auto* r = reply->get_object().if_contains("result");
      if (r && r->is_object() && text_of(r->get_object(), "outcome") == "rejected") {
        retried = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        (void)session_->evidence(capture_wire::command::snapshot);
        reply = session_->exchange(command, payload);
      }
    }
    KOVRA_TRY(json::Object r, verdict(reply, subject));
    const auto outcome = text_of(r, "outcome");
    const auto error = text_of(r, "error").value_or("the control refused the step");
    if (outcome == "rejected") {
      const auto code = text_of(r, "code");
      if (code == "macos_ax_action_refused")
        return failure(DriverErrorKind::unsupported, subject + " does not take this step.");
      return failure(DriverErrorKind::stale, subject + ": " + error + ".");
    }
    if (outcome == "uncertain") return failure(DriverErrorKind::uncertain, subject + ": " + error + ".");
    if (command == capture_wire::command::preflight_operation &&
        !(r.contains("ready") && r.at("ready") == json::Value(true))) {
      return failure(DriverErrorKind::failed, subject + ": " + error + ".");
    }
    acted = std::move(r);
  }
  return acted;
}

Result<void> DesktopDriver::press(const std::string& id) {
  KOVRA_TRY(const auto* e, reachable(id));
  const auto action = press_action(e->actions);
  if (!action || !has(e->operations, "invoke"))
    return failure(DriverErrorKind::unsupported, id + " cannot be pressed.");
  KOVRA_TRY_VOID(operate(json::Object{{"target", e->node}, {"operation", "invoke"}, {"action_name", *action},
                                      {"value", nullptr}, {"expected_value", nullptr}},
                         id));
  return {};
}

Result<void> DesktopDriver::toggle(const std::string& id, std::optional<bool> on) {
  KOVRA_TRY(const auto* e, reachable(id));
  if (on && e->selected == on) return {};
  return press(id);
}

// The helper writes a text only into the control with the keyboard focus: an entry without it is
// focused first, and its record of the fresh walk is the one written.
Result<void> DesktopDriver::set_text(const std::string& id, const std::string& text) {
  KOVRA_TRY(const auto* e, reachable(id));
  if (!has(e->operations, "set_value")) {
    if (!is_text_entry(e->role)) return failure(DriverErrorKind::unsupported, id + " does not take this step.");
    KOVRA_TRY_VOID(focus_control(id));
    KOVRA_TRY(auto walked, walk(std::chrono::milliseconds(0), 0));
    controls_of(walked);
    KOVRA_TRY(e, entry(id));
    if (!has(e->operations, "set_value")) {
      return failure(DriverErrorKind::unsupported, id + " does not take text directly; with it focused, use type.");
    }
  }
  KOVRA_TRY_VOID(operate(json::Object{{"target", e->node}, {"operation", "set_value"}, {"action_name", nullptr},
                                      {"value", text}, {"expected_value", e->value.value_or("")}},
                         id));
  return {};
}

Result<void> DesktopDriver::select(const std::string& id, const std::string& option) {
  // The menu bar control stands for its menus, which the window lists; it is never acted on itself.
  KOVRA_TRY(const auto* named, entry(id));
  const bool bar = named->role == "AXMenuBar" && named->from_bus();
  KOVRA_TRY(const auto* container, bar ? entry(id) : reachable(id));
  const auto parts = options::option_path(option);
  if (parts.empty()) return failure(DriverErrorKind::failed, "select needs an option name.");
  const std::string window = container->window;
  const std::string label = "Option \"" + std::string(unicode::trim(option)) + "\"";
  // Shown options: first those of the control's window; once a list or menu is opened, those of
  // the latest walk.
  std::optional<std::vector<surface::Control>> shown;
  std::vector<std::string> seen;
  auto find = [&](const std::string& key) -> std::optional<std::string> {
    seen.clear();
    std::optional<std::string> hit;
    auto consider = [&](const std::string& cid, const DesktopState::Entry& e) {
      if (cid == id || !option_role(e.role)) return;
      if (seen.size() < options::kMaxSeen && !e.name.empty() && !has(seen, e.name)) seen.push_back(e.name);
      if (!hit && has(e.operations, "invoke") && options::option_key(e.name) == key) hit = cid;
    };
    if (shown) {
      for (const auto& c : *shown) consider(c.id, state_->controls[c.id]);
    } else {
      for (const auto& [cid, e] : state_->controls) {
        if (e.window == window) consider(cid, e);
      }
    }
    return hit;
  };
  bool opened = false;
  // A menu this step opened is closed again when the step fails.
  auto close_menu = [&]() {
    if (opened) (void)key("escape", std::nullopt);
  };
  std::string opener = id;
  for (const auto& part : parts) {
    const auto key = options::option_key(part);
    auto hit = find(key);
    // A menu bar opens nothing itself: its first part must be one of its menus.
    if (!hit && !(bar && opener == id)) {
      // The options of a closed list or menu are not shown: open it and look again. The toolkit
      // maps its popup as a window of its own and every look is a walk over the accessibility
      // bus, so the list gets longer to show than an in-process menu would.
      KOVRA_TRY_VOID(press(opener));
      opened = true;
      const auto until = DriverClock::now() + kOptionsShowTime;
      while (!hit && DriverClock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        // An opened list sits deep in the window's tree: the look goes on to the whole tree.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - DriverClock::now());
        auto walked = walk(std::max(left, kWalkTime), kWalkAll, [&](const json::Object& record) {
          const auto name = text_of(record, "name");
          return name && option_role(text_of(record, "role").value_or("")) &&
                 has(texts_of(record, "semantic_operations"), "invoke") && options::option_key(*name) == key;
        });
        if (!walked) continue;
        shown = controls_of(*walked);
        hit = find(key);
      }
    }
    if (!hit) {
      close_menu();
      return failure(DriverErrorKind::stale,
                     id + " has no option \"" + part + "\". " + options::options_hint(seen, key) + ".");
    }
    opener = *hit;
  }
  auto chosen = press(opener);
  if (!chosen) {
    close_menu();
    auto error = DriverError::from(chosen.error());
    return failure(
        error ? error->kind : DriverErrorKind::failed,
        label + " cannot be chosen by name here; bring its window to the front, or click it on a screenshot.");
  }
  return {};
}

Result<void> DesktopDriver::focus_window(const std::string& id) {
  auto it = state_->windows.find(std::string(unicode::trim(id)));
  if (it == state_->windows.end()) {
    return failure(DriverErrorKind::stale, "There is no control or window \"" + id + "\" in the latest observation.");
  }
  auto done = operate(json::Object{{"target", it->second}, {"operation", "activate_window"}, {"action_name", nullptr},
                                   {"value", nullptr}, {"expected_value", nullptr}},
                      id);
  // A window raised that still does not have the focus did not come to the front either.
  if (!done || done->if_contains("verified") == nullptr || done->at("verified") != json::Value(true)) {
    return failure(DriverErrorKind::failed, id + " could not be brought to the front.");
  }
  return {};
}

Result<std::optional<std::string>> DesktopDriver::perform_now(const surface::Step& step) {
  using namespace surface::step;
  return std::visit(
      [&](const auto& s) -> Result<std::optional<std::string>> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Press>) KOVRA_TRY_VOID(press(s.id));
        else if constexpr (std::is_same_v<S, SetText>) KOVRA_TRY_VOID(set_text(s.id, s.text));
        else if constexpr (std::is_same_v<S, Select>) KOVRA_TRY_VOID(select(s.id, s.option));
        else if constexpr (std::is_same_v<S, Toggle>) KOVRA_TRY_VOID(toggle(s.id, s.on));
        else if constexpr (std::is_same_v<S, FocusWindow>) KOVRA_TRY_VOID(focus_window(s.window));
        else if constexpr (std::is_same_v<S, Open>) {
          auto opened = system_tools::open(s.target, cancel_);
          if (!opened) return failure(DriverErrorKind::failed, opened.error().message);
        } else if constexpr (std::is_same_v<S, Type>) KOVRA_TRY_VOID(type(s.text));
        else if constexpr (std::is_same_v<S, Key>) KOVRA_TRY_VOID(key(s.keys, s.id));
        else if constexpr (std::is_same_v<S, Copy>) {
          KOVRA_TRY(auto text, copy());
          return std::optional<std::string>(std::move(text));
        } else if constexpr (std::is_same_v<S, Paste>) KOVRA_TRY_VOID(paste(s.text));
        else if constexpr (std::is_same_v<S, Wait>) return std::optional<std::string>();
        else if constexpr (std::is_same_v<S, Navigate> || std::is_same_v<S, NewTab> || std::is_same_v<S, SelectTab> ||
                           std::is_same_v<S, CloseTab> || std::is_same_v<S, Back>) {
          return failure(DriverErrorKind::unsupported, "This step belongs to the browser tools.");
        } else {
          KOVRA_TRY_VOID(pointer_step(step));
        }
        return std::optional<std::string>();
      },
      step.value);
}

async::Task<Result<surface::Observed>> DesktopDriver::observe(surface::ObserveRequest request) {
  auto run = [this, request = std::move(request)]() { return observe_now(request); };
  co_return co_await async::run_blocking(blocking_, std::move(run));
}

async::Task<Result<std::vector<surface::Window>>> DesktopDriver::windows() {
  auto run = [this]() -> Result<std::vector<surface::Window>> {
    if (!session_ || session_->ended()) return failure(DriverErrorKind::session_lost, "Screen sharing ended.");
    auto sample = session_->evidence(capture_wire::command::snapshot);
    if (!sample) return failure(DriverErrorKind::failed, sample.error().message);
    const auto* windows = sample->if_contains("active_windows");
    if (windows == nullptr || !windows->is_array()) return std::vector<surface::Window>{};
    return windows_of(windows->get_array());
  };
  co_return co_await async::run_blocking(blocking_, std::move(run));
}

async::Task<Result<std::optional<std::string>>> DesktopDriver::perform(surface::Step step) {
  auto run = [this, step = std::move(step)]() { return perform_now(step); };
  co_return co_await async::run_blocking(blocking_, std::move(run));
}

async::Task<Result<bool>> DesktopDriver::appears(std::string text) {
  auto run = [this, text = std::move(text)]() { return appears_now(text); };
  co_return co_await async::run_blocking(blocking_, std::move(run));
}

// A look that fails while the screen changes (an application still starting may not answer yet)
// is a look that did not see the text: the wait looks again until its time is up. Only a session
// that ended cannot show it any more.
Result<bool> DesktopDriver::appears_now(const std::string& text) {
  const std::string wanted = unicode::to_lower(text);
  const auto shows = [&](const std::optional<std::string>& name) {
    return name && unicode::to_lower(*name).find(wanted) != std::string::npos;
  };
  auto screen = apps_();
  // A window shows the text in its title or its application's name, a control in its name.
  bool seen = false;
  const auto sees = [&](const json::Object& record) {
    const auto pid = record.contains("node") ? std::nullopt : reads::pid_of(record, "application");
    const auto app = pid && screen ? screen->running_app(*pid) : std::nullopt;
    seen = seen || shows(text_of(record, "name")) || (app && shows(app->name));
    return seen;
  };
  auto walked = walk(kAppearsTime, kWalkAll, sees);
  if (walked) return seen;
  const auto error = DriverError::from(walked.error());
  if (error && error->kind == DriverErrorKind::session_lost) return std::move(walked).error();
  if (session_->ended()) return failure(DriverErrorKind::session_lost, "Screen sharing ended.");
  return false;
}

// Password fields never reach the helper's evidence, so no id names one and a set_text never
// writes into one; typed text and keys go to the keyboard focus, which the accessibility bus can
// tell is in a password field of the keyboard window's application.
async::Task<Result<bool>> DesktopDriver::enters_password(surface::Step step) {
  auto run = [this, step = std::move(step)]() -> Result<bool> {
    if (const auto* set = std::get_if<surface::step::SetText>(&step.value)) {
      KOVRA_TRY_VOID(entry(set->id));
      return false;
    }
    const bool types = std::holds_alternative<surface::step::Type>(step.value) ||
                       std::holds_alternative<surface::step::Key>(step.value) ||
                       std::holds_alternative<surface::step::Paste>(step.value);
    if (!types || !session_ || session_->ended()) return false;
    auto focus = keyboard();
    if (!focus) return false;
    const auto pid = state_->window_pids.find(focus->window);
    return pid != state_->window_pids.end() && platform::focus_in_password_field(pid->second);
  };
  co_return co_await async::run_blocking(blocking_, std::move(run));
}

async::Task<std::optional<std::string>> DesktopDriver::name(std::string id) {
  auto it = state_->controls.find(id);
  if (it != state_->controls.end()) co_return it->second.name;
  auto w = state_->windows.find(id);
  if (w != state_->windows.end()) {
    auto n = state_->window_names.find(w->second);
    if (n != state_->window_names.end()) co_return n->second;
  }
  co_return std::nullopt;
}

async::Task<Result<void>> DesktopDriver::settle(async::Duration budget) {
  // Toolkits apply an accessibility action on their next main-loop turn.
  auto run = [budget]() {
    std::this_thread::sleep_for(std::min<async::Duration>(budget, std::chrono::milliseconds(60)));
  };
  co_await async::run_blocking(blocking_, std::move(run));
  co_return Result<void>();
}

surface::Include DesktopDriver::after_batch_include(bool positional, bool completed) const {
  return positional || !completed ? surface::Include::both : surface::Include::controls;
}

}  // namespace kovra::tools_computer
