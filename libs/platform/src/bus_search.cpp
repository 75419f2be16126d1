// Reads of other applications' elements over the accessibility bus.

#include "bus_search.hpp"

#include "kovra/base/ascii.hpp"

namespace kovra::platform::bus {
namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr unsigned kScreenCoordinates = 0;  // ATSPI_COORD_TYPE_SCREEN

}  // namespace

gio::Variant Search::call(const Element& e, const char* interface_name, const char* method, void* parameters,
                          const char* reply_type) {
  return gio::call(f_, bus_, e.first, e.second, interface_name, method, parameters, reply_type, kAnswerTimeoutMs);
}

std::vector<Element> Search::children(const Element& e) {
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

std::optional<int> Search::pid_of(const std::string& bus) {
  auto reply = call({"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", f_.variant_new("(s)", bus.c_str()), "(u)");
  if (!reply) return std::nullopt;
  unsigned pid = 0;
  f_.variant_get(reply.get(), "(u)", &pid);
  return static_cast<int>(pid);
}

std::string Search::text(const Element& e, const char* property) {
  auto reply = call(e, "org.freedesktop.DBus.Properties", "Get", f_.variant_new("(ss)", kAccessible, property), "(v)");
  if (!reply) return {};
  void* value = nullptr;
  f_.variant_get(reply.get(), "(v)", &value);
  gio::Variant held(value);
  const char* text = nullptr;
  f_.variant_get(value, "&s", &text);
  return text != nullptr ? text : "";
}

std::string Search::name(const Element& e) {
  std::string out = text(e, "Name");
  if (ascii::is_blank(out)) out = text(e, "Description");
  return out;
}

std::optional<unsigned> Search::role(const Element& e) {
  auto reply = call(e, kAccessible, "GetRole", nullptr, "(u)");
  if (!reply) return std::nullopt;
  unsigned role = 0;
  f_.variant_get(reply.get(), "(u)", &role);
  return role;
}

std::vector<unsigned> Search::states(const Element& e) {
  std::vector<unsigned> bits;
  auto reply = call(e, kAccessible, "GetState", nullptr, "(au)");
  if (!reply) return bits;
  void* words = nullptr;
  f_.variant_get(reply.get(), "(au)", &words);
  unsigned word = 0;
  while (f_.iter_next(words, "u", &word)) bits.push_back(word);
  f_.iter_free(words);
  return bits;
}

bool Search::showing(const Element& e) { return has_state(states(e), kShowing); }

std::optional<RectF> Search::extents(const Element& e) {
  auto reply = call(e, "org.a11y.atspi.Component", "GetExtents", f_.variant_new("(u)", kScreenCoordinates),
                    "((iiii))");
  if (!reply) return std::nullopt;
  int x = 0, y = 0, width = 0, height = 0;
  f_.variant_get(reply.get(), "((iiii))", &x, &y, &width, &height);
  if (width < 1 || height < 1) return std::nullopt;
  return RectF{double(x), double(y), double(width), double(height)};
}

std::vector<std::string> Search::interfaces(const Element& e) {
  std::vector<std::string> out;
  auto reply = call(e, kAccessible, "GetInterfaces", nullptr, "(as)");
  if (!reply) return out;
  void* items = nullptr;
  f_.variant_get(reply.get(), "(as)", &items);
  const char* name = nullptr;
  while (f_.iter_next(items, "&s", &name)) out.emplace_back(name);
  f_.iter_free(items);
  return out;
}

std::vector<std::string> Search::actions(const Element& e) {
  std::vector<std::string> out;
  auto reply = call(e, "org.a11y.atspi.Action", "GetActions", nullptr, "(a(sss))");
  if (!reply) return out;
  void* items = nullptr;
  f_.variant_get(reply.get(), "(a(sss))", &items);
  const char* name = nullptr;
  const char* description = nullptr;
  const char* binding = nullptr;
  while (f_.iter_next(items, "(&s&s&s)", &name, &description, &binding)) out.emplace_back(name);
  f_.iter_free(items);
  return out;
}

std::optional<std::string> Search::contents(const Element& e) {
  auto reply = call(e, "org.a11y.atspi.Text", "GetText", f_.variant_new("(ii)", 0, -1), "(s)");
  if (!reply) return std::nullopt;
  const char* text = nullptr;
  f_.variant_get(reply.get(), "(&s)", &text);
  return std::string(text != nullptr ? text : "");
}

bool Search::grab_focus(const Element& e) {
  auto reply = call(e, "org.a11y.atspi.Component", "GrabFocus", nullptr, "(b)");
  if (!reply) return false;
  int granted = 0;
  f_.variant_get(reply.get(), "(b)", &granted);
  return granted != 0;
}

std::optional<Element> application(Search& search, int pid) {
  for (const auto& app : search.children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
    if (!search.in_time()) break;
    if (search.pid_of(app.first) == pid) return app;
  }
  return std::nullopt;
}

std::vector<Element> windows_titled(Search& search, const Element& app, const std::string& title) {
  std::vector<Element> out;
  for (auto& window : search.children(app)) {
    if (search.name(window) == title) out.push_back(std::move(window));
  }
  return out;
}

}  // namespace kovra::platform::bus
