// A control's frame over the accessibility bus.

#include "kovra/platform/control_frame.hpp"

#include <deque>
#include <utility>
#include <vector>

#include "bus_search.hpp"

namespace kovra::platform {
namespace {

using bus::Element;
using bus::kAnswerTimeoutMs;
using bus::Search;

// A window's tree is searched this far at most.
constexpr std::size_t kMaxVisits = 1500;

// The one showing element of that name inside the windows of that title, breadth first; none
// when there is none, more than one, or the search could not look everywhere.
std::optional<Element> unique_control(Search& search, const Element& app, const ControlQuery& query) {
  struct Node {
    Element element;
    bool window = false;
  };
  std::deque<Node> queue;
  for (auto& window : bus::windows_titled(search, app, query.window)) queue.push_back(Node{std::move(window), true});
  std::optional<Element> found;
  for (std::size_t visits = 0; !queue.empty(); ++visits) {
    if (visits == kMaxVisits || !search.in_time()) return std::nullopt;
    const Node node = std::move(queue.front());
    queue.pop_front();
    // What is not shown has nothing shown inside it.
    if (!search.showing(node.element)) continue;
    if (!node.window && search.name(node.element) == query.name) {
      if (found) return std::nullopt;
      found = node.element;
    }
    for (auto& child : search.children(node.element)) queue.push_back(Node{std::move(child), false});
  }
  return found;
}

template <typename Act>
auto with_control(const ControlQuery& query, Act act) -> decltype(act(std::declval<Search&>(), Element{})) {
  const auto* f = gio::functions();
  if (f == nullptr || query.name.empty()) return {};
  auto connection = gio::accessibility_bus(*f, kAnswerTimeoutMs);
  if (!connection) return {};
  Search search(*f, connection.get(), std::chrono::steady_clock::now() + query.budget);
  const auto app = bus::application(search, query.pid);
  if (!app) return {};
  const auto control = unique_control(search, *app, query);
  if (!control) return {};
  return act(search, *control);
}

}  // namespace

std::optional<RectF> control_frame(const ControlQuery& query) {
  return with_control(query, [](Search& search, const Element& e) { return search.extents(e); });
}

bool focus_control(const ControlQuery& query) {
  return with_control(query, [](Search& search, const Element& e) { return search.grab_focus(e); });
}

std::optional<std::string> control_text(const ControlQuery& query) {
  return with_control(query, [](Search& search, const Element& e) { return search.contents(e); });
}

}  // namespace kovra::platform
