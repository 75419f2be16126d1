// The desktop driver's keyboard steps: keys, typed text, copy and paste. Every input goes
// through the helper's checked input path against a fresh sample of the keyboard focus, so a
// key or text lands only where the helper can prove the focus is.

#include <chrono>
#include <map>
#include <thread>

#include "kovra/base/unicode.hpp"
#include "kovra/capture_wire/protocol.hpp"
#include "kovra/capture_wire/replies.hpp"
#include "kovra/capture_wire/requests.hpp"
#include "kovra/platform/control_frame.hpp"
#include "kovra/tools_common/surface_text.hpp"
#include "kovra/tools_computer/desktop_driver.hpp"
#include "kovra/tools_computer/system_tools.hpp"
#include "driver_failure.hpp"
#include "held_keys.hpp"
#include "json_reads.hpp"
#include "x11_screen_size.hpp"

namespace kovra::tools_computer {
using reads::has;
using reads::text_of;

namespace {

namespace surface = tools_common::surface;
using surface::DriverError;
using surface::DriverErrorKind;
using DriverClock = std::chrono::steady_clock;

bool same_text(std::string_view a, std::string_view b) {
  return unicode::to_lower(unicode::trim(a)) == unicode::to_lower(unicode::trim(b));
}

capture_wire::KeyModifier wire_modifier(surface::Modifier m) {
  switch (m) {
    case surface::Modifier::ctrl: return capture_wire::KeyModifier::control;
    case surface::Modifier::shift: return capture_wire::KeyModifier::shift;
    case surface::Modifier::alt: return capture_wire::KeyModifier::alt;
    // The Command key of the step language is Control on this desktop: "cmd+c" copies.
    case surface::Modifier::super: return capture_wire::KeyModifier::control;
  }
  return capture_wire::KeyModifier::control;
}

// The helper's name of a key of the step language: the named keys spelt as the helper spells
// them, one character as it is; none for anything else.
std::optional<std::string> wire_key(const std::string& key) {
  static const std::map<std::string_view, std::string_view> kNames = {
      {"enter", "Enter"},        {"tab", "Tab"},           {"space", "Space"},         {"escape", "Escape"},
      {"backspace", "Backspace"}, {"delete", "Delete"},     {"home", "Home"},           {"end", "End"},
      {"pageup", "PageUp"},      {"page_up", "PageUp"},    {"pagedown", "PageDown"},   {"page_down", "PageDown"},
      {"left", "ArrowLeft"},     {"right", "ArrowRight"},  {"down", "ArrowDown"},      {"up", "ArrowUp"},
      {"f1", "F1"},              {"f2", "F2"},             {"f3", "F3"},               {"f4", "F4"},
      {"f5", "F5"},              {"f6", "F6"},             {"f7", "F7"},               {"f8", "F8"},
      {"f9", "F9"},              {"f10", "F10"},           {"f11", "F11"},             {"f12", "F12"}};
  if (auto it = kNames.find(key); it != kNames.end()) return std::string(it->second);
  if (unicode::is_valid_utf8(key) && unicode::count_scalars(key) == 1) return key;
  return std::nullopt;
}

}  // namespace

// The keyboard as the helper sees it now. Its input checks compare against what it last
// published, so every key and text input starts from a fresh focus sample: the keyboard window,
// and the focused control with its text state.
Result<DesktopDriver::Keyboard> DesktopDriver::keyboard() {
  if (!session_ || session_->ended()) return failure(DriverErrorKind::session_lost, "Screen sharing ended.");
  auto sample = session_->evidence(capture_wire::command::snapshot);
  if (!sample) {
    if (session_->ended()) return failure(DriverErrorKind::session_lost, "Screen sharing ended.");
    return failure(DriverErrorKind::failed,
                   "No window has keyboard focus; focus one with focus_window, then observe again.");
  }
  Keyboard out;
  if (const auto* windows = sample->if_contains("active_windows"); windows && windows->is_array()) {
    for (const auto& w : windows->get_array()) {
      if (!w.is_object() || w.get_object().if_contains("active") == nullptr) continue;
      if (w.get_object().at("active") == json::Value(true)) out.window = text_of(w.get_object(), "window").value_or("");
    }
  }
  if (out.window.empty()) {
    return failure(DriverErrorKind::failed,
                   "No window has keyboard focus; focus one with focus_window, then observe again.");
  }
  if (const auto* nodes = sample->if_contains("nodes"); nodes && nodes->is_array()) {
    for (const auto& n : nodes->get_array()) {
      if (n.is_object() && n.get_object().if_contains("focused") && n.get_object().at("focused") == json::Value(true)) {
        out.control = text_of(n.get_object(), "node");
        out.control_name = text_of(n.get_object(), "name").value_or("");
        out.control_role = text_of(n.get_object(), "role").value_or("");
      }
    }
  }
  return out;
}

// Input goes through the helper's checked input path: a preflight, then the dispatch of the
// identical request, with the step's modifier keys held while it is dispatched.
Result<void> DesktopDriver::input(const capture_wire::Request& request, const std::string& subject,
                                  const std::vector<surface::Modifier>& held,
                                  const std::optional<std::string>& layout_key) {
  if (!session_ || session_->ended()) return failure(DriverErrorKind::session_lost, "Screen sharing ended.");
  const std::string payload = capture_wire::to_payload(request);
  for (char command : {capture_wire::command::preflight_input, capture_wire::command::dispatch_input}) {
    std::unique_ptr<HeldKeys> keys;
    if (command == capture_wire::command::dispatch_input) {
      own_input();
      auto pressed = hold_keys(held);
      if (!pressed) return failure(DriverErrorKind::failed, pressed.error().message);
      keys = std::move(pressed).value();
    }
    auto reply = session_->exchange(command, payload);
    keys.reset();
    // The helper posts while it answers: what it posted lies before its answer.
    if (command == capture_wire::command::dispatch_input) own_input();
    KOVRA_TRY(const json::Object r, verdict(reply, subject));
    const auto outcome = text_of(r, "outcome");
    const auto error = text_of(r, "error").value_or("the input was refused");
    // A refused preflight or dispatch posted nothing; an uncertain one may have posted a part.
    // The helper looks a character up in the layout in use; it names no key it cannot find.
    if (outcome == "rejected" && text_of(r, "code") == capture_wire::kKeyNotInLayout) {
      const std::string missing = layout_key ? "\"" + *layout_key + "\"" : subject;
      return failure(DriverErrorKind::unsupported, "The keyboard layout in use has no key for " + missing + ".");
    }
    if (outcome == "rejected") return failure(DriverErrorKind::failed, subject + ": " + error + ".");
    if (outcome == "uncertain") return failure(DriverErrorKind::uncertain, subject + ": " + error + ".");
  }
  return {};
}

void DesktopDriver::own_input() {
  state_->own_input_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
}

// The X server's idle time covers the driver's own input too: an input at or before the end of
// the driver's own-input window may be its own, so it is not the person's.
std::optional<async::Instant> DesktopDriver::last_user_input() const {
  const auto idle = x11_idle_time();
  if (!idle) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (now.time_since_epoch() < *idle) return std::nullopt;
  const auto at = now - *idle;
  if (state_->own_input_until && at <= *state_->own_input_until) return std::nullopt;
  return at;
}

Result<void> DesktopDriver::key(const std::string& keys, const std::optional<std::string>& id) {
  auto parsed = surface::parse_keys(keys);
  if (auto* problem = std::get_if<surface::KeysProblem>(&parsed))
    return failure(DriverErrorKind::failed, problem->text);
  const auto& chord = std::get<surface::KeyChord>(parsed);
  const auto named = wire_key(chord.key);
  if (!named) {
    return failure(DriverErrorKind::unsupported,
                   "\"" + chord.key + "\" is not a key this desktop knows; use names like enter, tab, cmd+s.");
  }
  if (id) KOVRA_TRY_VOID(focus_control(*id));
  capture_wire::input::KeyInput request;
  request.chord.key = *named;
  for (auto m : chord.modifiers) request.chord.modifiers.push_back(wire_modifier(m));
  KOVRA_TRY(auto focus, keyboard());
  request.window = std::move(focus.window);
  return input(capture_wire::Request{std::move(request)}, "\"" + keys + "\"", {}, chord.key);
}

// The keyboard focus for a step that names a control: the control is asked to take the focus over
// the accessibility bus, and a text entry that did not take it is clicked at its centre, as a
// person would; each time the helper's fresh sample tells where the focus went. The control's
// record with the focus then carries the id the model named, since only that record takes text.
Result<void> DesktopDriver::focus_control(const std::string& id) {
  KOVRA_TRY(const auto* e, reachable(id));
  if (!e->pid || *e->pid <= 0) return failure(DriverErrorKind::stale, id + " is no longer on screen.");
  const std::string name = e->name;
  const std::string role = e->role;
  const int pid = *e->pid;
  const auto title = state_->window_names.find(e->window);
  std::optional<Keyboard> last;
  auto within = [&]() {
    auto now = keyboard();
    last = now ? std::optional<Keyboard>(*now) : std::nullopt;
    return last && last->control && same_text(last->control_name, name) &&
           (last->control_role.empty() || last->control_role == role);
  };
  auto await = [&](int checks) {
    for (int check = 0; check < checks; ++check) {
      if (check > 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
      if (within()) return true;
    }
    return false;
  };
  bool held = within();
  if (!held && title != state_->window_names.end()) {
    (void)platform::focus_control({pid, title->second, name, std::chrono::milliseconds(900)});
    held = await(6);
  }
  if (!held && is_text_entry(role)) {
    if (auto center = control_center(id)) {
      KOVRA_TRY_VOID(pointer("click", Aim{ControlAim{id, *center}}, std::nullopt, std::nullopt, {}));
      held = await(10);
    }
  }
  if (!held) {
    const std::string where =
        last && !last->control_role.empty() ? "; the keyboard is in the " + role_name(last->control_role) : "";
    return failure(
        DriverErrorKind::unsupported,
        id + " did not take the keyboard" + where +
            ". Nothing was typed. Start editing it as the application does (press or double_click it, or "
            "select its item and key enter; bring its window to the front if it is covered), then use type.");
  }
  // The focused record of the sample is the control the model named.
  state_->node_ids[*last->control] = std::string(unicode::trim(id));
  return {};
}

Result<void> DesktopDriver::type(const std::string& text) {
  KOVRA_TRY(auto focus, keyboard());
  if (!focus.control) {
    return failure(DriverErrorKind::failed,
                   "No control has the keyboard focus; press or focus a text field first, then use type.");
  }
  return input(capture_wire::Request{capture_wire::input::TypeInput{*focus.control, text, std::nullopt}}, "type");
}

Result<std::string> DesktopDriver::copy() {
  const auto before = system_tools::clipboard_owner_stamp(cancel_);
  KOVRA_TRY_VOID(key("cmd+c", std::nullopt));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  const auto until = DriverClock::now() + std::chrono::milliseconds(500);
  bool changed = false;
  while (!changed) {
    changed = system_tools::clipboard_owner_stamp(cancel_) != before;
    if (changed || DriverClock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  if (!changed) return failure(DriverErrorKind::failed, "copy did not change the clipboard; select the text first.");
  auto text = system_tools::read_clipboard(cancel_);
  if (!text) return failure(DriverErrorKind::failed, text.error().message);
  return text;
}

Result<void> DesktopDriver::paste(const std::optional<std::string>& text) {
  if (text) {
    auto written = system_tools::write_clipboard(*text, cancel_);
    if (!written) return failure(DriverErrorKind::failed, written.error().message);
  }
  return key("cmd+v", std::nullopt);
}

}  // namespace kovra::tools_computer
