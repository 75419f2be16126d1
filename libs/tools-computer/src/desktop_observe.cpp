// The desktop driver's observations: the windows, then a text read, a continued list, a search
// or one window's controls, then the screenshot, zoomed to a region when one is asked for. The
// helper walks the window with the keyboard focus; another window is read over the accessibility
// bus.

#include <algorithm>

#include "driver_failure.hpp"
#include "json_reads.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/platform/control_frame.hpp"
#include "kovra/platform/window_controls.hpp"
#include "kovra/tools_computer/desktop_driver.hpp"
#include "kovra/tools_computer/image.hpp"
#include "x11_screen_size.hpp"

namespace kovra::tools_computer {
namespace {

namespace surface = tools_common::surface;
using surface::DriverErrorKind;

// Controls listed in one observation; the rest waits behind a "more" page.
constexpr std::size_t kListedControls = 60;
// "More" pages kept for later observations; one more than these drops all that were kept.
constexpr std::size_t kStoredPages = 8;
// A search lists at most this many controls over all windows.
constexpr std::size_t kFoundControls = 120;
constexpr auto kObserveWalkTime = std::chrono::milliseconds(900);

constexpr const char* kNoFocusNote = "No window has keyboard focus; use focus_window or open.";
constexpr const char* kEmptyWindowNote = "This window lists no controls; use keys, or a screenshot and pixels.";
constexpr const char* kNoDisplayNote = "No display is shared, so there is no screenshot; act by control id and keys.";
// The desktop's screenshots and zooms are sharper than the capture session's projected images.
constexpr int kDesktopShotQuality = 88;

std::string not_found_note(std::string_view wanted) {
  return "No control named \"" + std::string(wanted) + "\" was found.";
}

bool holds(const std::string& text, const std::string& lowered) {
  return unicode::to_lower(text).find(lowered) != std::string::npos;
}

bool matches(const surface::Control& c, const std::string& lowered) {
  return holds(c.name, lowered) || (c.value && holds(*c.value, lowered));
}

// Whether the model can act on what was listed without a picture.
bool actionable(const std::vector<surface::Control>& controls) {
  return std::any_of(controls.begin(), controls.end(),
                     [](const surface::Control& c) { return !c.steps.empty() || c.value.has_value(); });
}

}  // namespace

// The main display is the one at the screen's origin; without a shared one, the X screen.
surface::Size DesktopDriver::main_screen() const {
  if (session_) {
    for (const auto& d : session_->displays()) {
      if (d.origin && d.origin->first == 0 && d.origin->second == 0 && d.width > 0 && d.height > 0) {
        return {static_cast<std::uint32_t>(d.width), static_cast<std::uint32_t>(d.height)};
      }
    }
  }
  if (const auto size = x11_screen_size()) return {size->first, size->second};
  return {};
}

std::vector<surface::Control> DesktopDriver::bus_controls(const std::string& helper_window,
                                                          const std::optional<std::string>& wanted,
                                                          std::size_t at_most) {
  std::vector<surface::Control> out;
  const auto pid = state_->window_pids.find(helper_window);
  const auto title = state_->window_names.find(helper_window);
  if (pid == state_->window_pids.end() || title == state_->window_names.end() || at_most == 0) return out;
  platform::WindowControlsQuery query;
  query.pid = pid->second;
  query.window = title->second;
  query.controls = at_most;
  query.budget = kObserveWalkTime;
  if (wanted) {
    const std::string lowered = unicode::to_lower(*wanted);
    query.keep = [lowered](const platform::BusControl& c) {
      return holds(c.name, lowered) || (c.value && holds(*c.value, lowered));
    };
  }
  // The same control keeps its id from one observation to the next: it is known by its window,
  // role and name, and by its place among controls of the same role and name.
  std::map<std::string, int> seen;
  for (auto& record : platform::window_controls(query)) {
    const std::string key = "bus\n" + helper_window + "\n" + record.role + "\n" + record.name;
    const std::string identity = key + "\n" + std::to_string(seen[key]++);
    auto& id = state_->node_ids[identity];
    if (id.empty()) id = state_->next('c');
    DesktopState::Entry entry;
    entry.window = helper_window;
    entry.role = record.role;
    entry.name = record.name;
    entry.value = record.value;
    entry.actions = record.actions;
    entry.focused = record.focused;
    entry.pid = pid->second;
    auto control = control_line(id, entry);
    if (!record.enabled) control.states.emplace_back("disabled");
    state_->controls[id] = std::move(entry);
    out.push_back(std::move(control));
  }
  return out;
}

// The window's menu bar as one control whose name lists its menus, so that select can name a
// menu item by its path ("File > Save") even when the menus themselves are not listed.
std::optional<surface::Control> DesktopDriver::menu_bar(const std::string& helper_window) {
  const auto pid = state_->window_pids.find(helper_window);
  const auto title = state_->window_names.find(helper_window);
  if (pid == state_->window_pids.end() || title == state_->window_names.end()) return std::nullopt;
  const auto titles = platform::menu_bar_titles(pid->second, title->second);
  if (titles.empty()) return std::nullopt;
  auto& id = state_->node_ids["menu bar\n" + helper_window];
  if (id.empty()) id = state_->next('c');
  DesktopState::Entry entry;
  entry.window = helper_window;
  entry.role = "AXMenuBar";
  for (const auto& t : titles) entry.name += (entry.name.empty() ? "" : ", ") + t;
  entry.pid = pid->second;
  surface::Control control;
  control.id = id;
  control.role = role_name(entry.role);
  control.name = entry.name;
  control.steps = {"select"};
  state_->controls[id] = std::move(entry);
  return control;
}

// The helper reports the text of the entry with the keyboard focus only; another entry's text is
// read over the accessibility bus, and one that cannot be read is empty rather than its name.
std::string DesktopDriver::read_text(const DesktopState::Entry& e) const {
  if (e.value) return *e.value;
  if (!is_text_entry(e.role)) return e.name;
  const auto title = state_->window_names.find(e.window);
  if (!e.pid || title == state_->window_names.end()) return "";
  return platform::control_text({*e.pid, title->second, e.name, kObserveWalkTime}).value_or("");
}

void DesktopDriver::search(const std::string& wanted, const std::optional<std::string>& window, Walk& walked,
                           surface::Observation& out) {
  const std::string lowered = unicode::to_lower(wanted);
  std::optional<std::string> only;
  if (window) only = state_->windows.at(*window);
  std::string focused;
  for (const auto& w : out.windows) {
    if (w.focused) focused = state_->windows[w.id];
  }
  for (const auto& w : out.windows) {
    if (out.controls.size() >= kFoundControls) break;
    const std::string& helper_window = state_->windows[w.id];
    if (only && helper_window != *only) continue;
    if (helper_window == focused) {
      for (auto& c : controls_of(walked)) {
        if (out.controls.size() < kFoundControls && matches(c, lowered)) out.controls.push_back(std::move(c));
      }
      continue;
    }
    for (auto& c : bus_controls(helper_window, wanted, kFoundControls - out.controls.size())) {
      out.controls.push_back(std::move(c));
    }
  }
  if (out.controls.empty()) out.notes.emplace_back(not_found_note(wanted));
}

void DesktopDriver::list_window(const surface::ObserveRequest& request, Walk& walked, surface::Observation& out) {
  std::optional<std::string> named;
  if (request.window) named = state_->windows.at(*request.window);
  const auto focused = std::find_if(out.windows.begin(), out.windows.end(), [](const auto& w) { return w.focused; });
  std::vector<surface::Control> controls;
  if (named && (focused == out.windows.end() || state_->windows[focused->id] != *named)) {
    controls = bus_controls(*named, std::nullopt, kFoundControls);
  } else if (named || focused != out.windows.end()) {
    controls = controls_of(walked);
  } else {
    out.notes.emplace_back(kNoFocusNote);
    return;
  }
  const std::string listed = named ? *named : state_->windows[focused->id];
  if (auto bar = menu_bar(listed)) controls.push_back(std::move(*bar));
  if (controls.empty()) out.notes.emplace_back(kEmptyWindowNote);
  if (controls.size() > kListedControls) {
    std::vector<surface::Control> rest(controls.begin() + kListedControls, controls.end());
    controls.resize(kListedControls);
    const std::string page = state_->next('p');
    if (state_->pages.size() >= kStoredPages) state_->pages.clear();
    state_->pages.emplace_back(page, std::move(rest));
    out.more = page;
  }
  out.controls = std::move(controls);
}

Result<void> DesktopDriver::screenshot(const surface::ObserveRequest& request, surface::Observed& out) {
  if (!session_) {
    out.observation.notes.emplace_back(kNoDisplayNote);
    return {};
  }
  const auto lost = [](const std::string& why) {
    return failure(DriverErrorKind::session_lost, "The screen could not be captured: " + why);
  };
  if (session_->ended()) return lost("Screen sharing ended.");
  auto frame = session_->frame(0);
  if (!frame) return lost(frame.error().message);
  image::Rgba source{frame->width, frame->height, std::move(frame->rgba)};
  auto view = shot::full(source.width, source.height);
  if (request.region) {
    // A region names pixels of the screenshot the model saw last, while it still shows this screen.
    const bool same = state_->shot && state_->shot->frame_width == source.width &&
                      state_->shot->frame_height == source.height;
    KOVRA_TRY(view, shot::zoom(same ? *state_->shot : view, *request.region));
  }
  KOVRA_TRY(auto picture, shot::picture(source, view));
  auto jpeg = image::encode_jpeg(picture, kDesktopShotQuality);
  if (!jpeg) return failure(DriverErrorKind::failed, jpeg.error().message);
  state_->shot = view;
  out.observation.screen = surface::Size{view.image_width, view.image_height};
  out.screenshot = surface::Screenshot{std::move(jpeg).value(), "image/jpeg"};
  return {};
}

Result<surface::Observed> DesktopDriver::observe_now(const surface::ObserveRequest& request) {
  surface::Observed observed;
  auto& observation = observed.observation;
  observation.screen = main_screen();
  const bool shot_only = request.include == surface::Include::screenshot && !request.read;
  if (shot_only && !session_) {
    observation.notes.emplace_back(kNoDisplayNote);
    return observed;
  }
  // Only the list of windows is needed when no controls are listed from the helper's walk.
  const bool lists = !shot_only && !request.more;
  KOVRA_TRY(auto walked, lists ? walk() : walk(std::chrono::milliseconds(0), 0));
  observation.windows = windows_of(walked.windows);
  if (request.read) {
    // The text as the control shows it now.
    controls_of(walked);
    auto found = state_->controls.find(std::string(unicode::trim(*request.read)));
    if (found == state_->controls.end()) {
      return failure(DriverErrorKind::stale,
                     "There is no control or window \"" + *request.read + "\" in the latest observation.");
    }
    observation.text = read_text(found->second);
    return observed;
  }
  if (request.window && state_->windows.count(*request.window) == 0) {
    return failure(DriverErrorKind::stale,
                   "There is no control or window \"" + *request.window + "\" in the latest observation.");
  }
  if (request.more && !shot_only) {
    auto it = std::find_if(state_->pages.begin(), state_->pages.end(),
                           [&](const auto& p) { return p.first == *request.more; });
    if (it == state_->pages.end()) {
      return failure(DriverErrorKind::stale, "That list is no longer kept; observe again.");
    }
    observation.controls = std::move(it->second);
    state_->pages.erase(it);
  } else if (!shot_only) {
    const auto wanted = request.find ? std::string(unicode::trim(*request.find)) : std::string();
    if (!wanted.empty()) search(wanted, request.window, walked, observation);
    else list_window(request, walked, observation);
  }
  const bool wants_shot =
      request.include == surface::Include::both || request.include == surface::Include::screenshot ||
      (request.include == surface::Include::auto_ && (request.region || !actionable(observation.controls)));
  if (wants_shot) {
    KOVRA_TRY_VOID(screenshot(request, observed));
  } else if (state_->shot) {
    // Pixels of later steps are pixels of the screenshot shown last.
    observation.screen = surface::Size{state_->shot->image_width, state_->shot->image_height};
  }
  return observed;
}

}  // namespace kovra::tools_computer
