// A control's frame over the accessibility bus.

#include "kovra/platform/control_frame.hpp"

#include <deque>
#include <utility>
#include <vector>

#include "gio_client.hpp"
#include "kovra/base/ascii.hpp"

namespace kovra::platform {
namespace {

using Element = std::pair<std::string, std::string>;  // bus name, object path

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
// An application that does not answer holds one call for at most this long.
constexpr int kAnswerTimeoutMs = 500;
// A window's tree is searched this far at most.
constexpr std::size_t kMaxVisits = 1500;
// The state bit of an element that is shown on screen (ATSPI_STATE_SHOWING).
constexpr unsigned kShowing = 25;
constexpr unsigned kScreenCoordinates = 0;  // ATSPI_COORD_TYPE_SCREEN

class Search {
 public:
  Search(const gio::Functions& f, void* bus, std::chrono::steady_clock::time_point deadline) : f_(f), bus_(bus), deadline_(deadline) {}

  bool in_time() const { return std::chrono::steady_clock::now() < deadline_; }

  std::vector<Element> children(const Element& e) {
    std::vector<Element> out;
    auto reply = call(e, kAccessible, "GetChildren", nullptr, "(a(so))");
    if (!reply) return out;
    void* items = nullptr;
    f_.variant_get(reply.get(), "(a(so))", &items);
    const char* bus = nullptr;
    const char* path = nullptr;
    while (f_.iter_next(items, "(&s&o)", &bus, &path)) out.emplace_back(bus, path);
    f_.iter_free(items);
    return out;
  }

  std::optional<int> pid_of(const std::string& bus) {
    auto reply = call({"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", f_.variant_new("(s)", bus.c_str()), "(u)");
    if (!reply) return std::nullopt;
    unsigned pid = 0;
    f_.variant_get(reply.get(), "(u)", &pid);
    return static_cast<int>(pid);
  }

  std::string text(const Element& e, const char* property) {
    auto reply = call(e, "org.freedesktop.DBus.Properties", "Get", f_.variant_new("(ss)", kAccessible, property), "(v)");
    if (!reply) return {};
    void* value = nullptr;
    f_.variant_get(reply.get(), "(v)", &value);
    gio::Variant held(value);
    const char* text = nullptr;
    f_.variant_get(value, "&s", &text);
    return text != nullptr ? text : "";
  }

  // The name the helper records: the accessible name, or the description when the name is blank.
  std::string name(const Element& e) {
    std::string out = text(e, "Name");
    if (ascii::is_blank(out)) out = text(e, "Description");
    return out;
  }

  bool showing(const Element& e) {
    auto reply = call(e, kAccessible, "GetState", nullptr, "(au)");
    if (!reply) return false;
    void* words = nullptr;
    f_.variant_get(reply.get(), "(au)", &words);
    std::vector<unsigned> bits;
    unsigned word = 0;
    while (f_.iter_next(words, "u", &word)) bits.push_back(word);
    f_.iter_free(words);
    return bits.size() > kShowing / 32 && (bits[kShowing / 32] >> (kShowing % 32) & 1U) != 0;
  }

  std::optional<RectF> extents(const Element& e) {
    auto reply = call(e, "org.a11y.atspi.Component", "GetExtents", f_.variant_new("(u)", kScreenCoordinates),
                      "((iiii))");
    if (!reply) return std::nullopt;
    int x = 0, y = 0, width = 0, height = 0;
    f_.variant_get(reply.get(), "((iiii))", &x, &y, &width, &height);
    if (width < 1 || height < 1) return std::nullopt;
    return RectF{double(x), double(y), double(width), double(height)};
  }

 private:
  gio::Variant call(const Element& e, const char* interface_name, const char* method, void* parameters,
                    const char* reply_type) {
    return gio::call(f_, bus_, e.first, e.second, interface_name, method, parameters, reply_type, kAnswerTimeoutMs);
  }

  const gio::Functions& f_;
  void* bus_;
  std::chrono::steady_clock::time_point deadline_;
};

std::optional<Element> application(Search& search, int pid) {
  for (const auto& app : search.children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
    if (!search.in_time()) break;
    if (search.pid_of(app.first) == pid) return app;
  }
  return std::nullopt;
}

// The one showing element of that name inside the windows of that title, breadth first; none
// when there is none, more than one, or the search could not look everywhere.
std::optional<Element> unique_control(Search& search, const Element& app, const ControlQuery& query) {
  struct Node {
    Element element;
    bool window = false;
  };
  std::deque<Node> queue;
  for (auto& window : search.children(app)) {
    if (search.name(window) == query.window) queue.push_back(Node{std::move(window), true});
  }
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

}  // namespace

std::optional<RectF> control_frame(const ControlQuery& query) {
  const auto* f = gio::functions();
  if (f == nullptr || query.name.empty()) return std::nullopt;
  auto bus = gio::accessibility_bus(*f, kAnswerTimeoutMs);
  if (!bus) return std::nullopt;
  Search search(*f, bus.get(), std::chrono::steady_clock::now() + query.budget);
  const auto app = application(search, query.pid);
  if (!app) return std::nullopt;
  const auto control = unique_control(search, *app, query);
  if (!control) return std::nullopt;
  return search.extents(*control);
}

}  // namespace kovra::platform
