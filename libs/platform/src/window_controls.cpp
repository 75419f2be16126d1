// Another window's controls over the accessibility bus.

#include "kovra/platform/window_controls.hpp"

#include <algorithm>
#include <deque>

#include "bus_search.hpp"
#include "kovra/platform/accessibility_roles.hpp"

namespace kovra::platform {
namespace {

using bus::kAnswerTimeoutMs;

// Containers carry no step of their own; the model reads what is inside them.
bool listed(const BusControl& c) {
  // These roles are dropped from the default listing only; the walk still goes through such
  // elements to reach their children.
  return c.role != "AXGroup" && c.role != "AXUnknown" && c.role != "AXWindow" && c.role != "AXScrollArea" &&
         c.role != "AXSplitter";
}

}  // namespace

// Walks breadth first from the children of each matching window, so the windows themselves are
// never reported. An empty result can mean no library, no bus, no application or no matching
// control. A result cut short by a limit looks the same as a complete one.
std::vector<BusControl> window_controls(const WindowControlsQuery& query) {
  std::vector<BusControl> out;
  const auto* f = gio::functions();
  if (f == nullptr) return out;
  auto connection = gio::accessibility_bus(*f, kAnswerTimeoutMs);
  if (!connection) return out;
  // The budget starts once the connection is there; connecting is given its own limit,
  // kAnswerTimeoutMs.
  bus::Search search(*f, connection.get(), std::chrono::steady_clock::now() + query.budget);
  const auto app = bus::application(search, query.pid);
  if (!app) return out;
  std::deque<bus::Element> queue;
  for (auto& window : bus::windows_titled(search, *app, query.window)) {
    for (auto& child : search.children(window)) queue.push_back(std::move(child));
  }
  // Every element taken from the queue costs a visit, even one that is then skipped. With visits
  // at 3 and a hidden element first, at most two controls can come back.
  for (std::size_t visits = 0; !queue.empty() && visits < query.visits && out.size() < query.controls; ++visits) {
    if (!search.in_time()) break;
    const bus::Element element = std::move(queue.front());
    queue.pop_front();
    const auto states = search.states(element);
    // What is not shown has nothing shown inside it.
    if (!bus::has_state(states, bus::kShowing)) continue;
    const auto role = search.role(element);
    // Children are queued only at the end of the loop body, so skipping here leaves out the whole
    // subtree, not just this element.
    if (!role) continue;
    const auto words = role_words(*role);
    // A password field is never read, nor anything inside it.
    if (words.subrole != nullptr && std::string_view(words.subrole) == "AXSecureTextField") continue;
    BusControl control;
    control.role = words.role;
    // Name, contents and actions are asked for only after the password check above; moving any of
    // them before it would read from a protected field.
    control.name = search.name(element);
    control.enabled = bus::has_state(states, bus::kEnabled);
    control.focused = bus::has_state(states, bus::kFocused);
    const auto interfaces = search.interfaces(element);
    const auto implements = [&](std::string_view name) {
      return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
    };
    // Both conditions must hold: other roles keep the default value even when they implement the
    // text interface.
    if ((control.role == "AXTextField" || control.role == "AXTextArea") && implements("org.a11y.atspi.Text")) {
      control.value = search.contents(element);
    }
    if (implements("org.a11y.atspi.Action")) control.actions = search.actions(element);
    // A `keep` from the caller replaces `listed` altogether, so it can also pick containers such
    // as groups.
    const bool wanted = query.keep ? query.keep(control) : listed(control);
    if (wanted) out.push_back(std::move(control));
    // Queued whether or not the element was wanted; otherwise nothing inside an unlisted group
    // would be found.
    for (auto& child : search.children(element)) queue.push_back(std::move(child));
  }
  return out;
}

// Unlike window_controls, the queue starts with the windows themselves, so a hidden window is
// skipped along with its content. The first showing menu bar met breadth first ends the search,
// even when none of its items has a name.
std::vector<std::string> menu_bar_titles(int pid, const std::string& window, std::chrono::milliseconds budget) {
  constexpr std::size_t kVisits = 1500;
  std::vector<std::string> out;
  const auto* f = gio::functions();
  if (f == nullptr) return out;
  auto connection = gio::accessibility_bus(*f, kAnswerTimeoutMs);
  if (!connection) return out;
  bus::Search search(*f, connection.get(), std::chrono::steady_clock::now() + budget);
  const auto app = bus::application(search, pid);
  if (!app) return out;
  std::deque<bus::Element> queue;
  for (auto& w : bus::windows_titled(search, *app, window)) queue.push_back(std::move(w));
  for (std::size_t visits = 0; !queue.empty() && visits < kVisits && search.in_time(); ++visits) {
    const bus::Element element = std::move(queue.front());
    queue.pop_front();
    if (!search.showing(element)) continue;
    const auto children = search.children(element);
    // A role that could not be read compares unequal, so the element counts as an ordinary one and
    // its children are still searched.
    if (search.role(element) == static_cast<unsigned>(BusRole::menu_bar)) {
      for (const auto& item : children) {
        auto title = search.name(item);
        if (!title.empty()) out.push_back(std::move(title));
      }
      return out;
    }
    for (const auto& child : children) queue.push_back(child);
  }
  return out;
}

// True only when a showing, focused element with the password role was reached. False also covers
// a missing bus or application, and a search that ran out of time or visits.
bool focus_in_password_field(int pid, std::chrono::milliseconds budget) {
  constexpr unsigned kActive = 1;  // ATSPI_STATE_ACTIVE
  constexpr std::size_t kVisits = 1500;
  const auto* f = gio::functions();
  if (f == nullptr) return false;
  auto connection = gio::accessibility_bus(*f, kAnswerTimeoutMs);
  if (!connection) return false;
  bus::Search search(*f, connection.get(), std::chrono::steady_clock::now() + budget);
  const auto app = bus::application(search, pid);
  if (!app) return false;
  std::deque<bus::Element> queue;
  for (auto& window : search.children(*app)) {
    // Focus is looked for in active windows only; a focused state reported inside another window
    // of the application is ignored.
    if (bus::has_state(search.states(window), kActive)) queue.push_back(std::move(window));
  }
  for (std::size_t visits = 0; !queue.empty() && visits < kVisits && search.in_time(); ++visits) {
    const bus::Element element = std::move(queue.front());
    queue.pop_front();
    const auto states = search.states(element);
    if (!bus::has_state(states, bus::kShowing)) continue;
    if (bus::has_state(states, bus::kFocused)) {
      // The first focused element met breadth first settles the answer, and nothing below it is
      // examined.
      return search.role(element) == static_cast<unsigned>(BusRole::password_text);
    }
    for (auto& child : search.children(element)) queue.push_back(std::move(child));
  }
  return false;
}

}  // namespace kovra::platform
