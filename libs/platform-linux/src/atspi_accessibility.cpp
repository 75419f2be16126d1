// AT-SPI 2 accessibility.

#include "atspi_accessibility.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "atspi_roles.hpp"

namespace kovra::platform_linux {

namespace ax = platform::ax_error;
using platform::AxCopy;
using platform::AxRef;
using platform::AxValue;

namespace {

constexpr std::size_t kMaxHandles = 20000;
constexpr int kFocusSearchLimit = 1500;
// D-Bus round trips to a busy toolkit can take longer than the helper's slices; a call's time-out
// has this floor.
constexpr int kCallFloorMs = 250;
// How long the library waits on an application it has only just met, beyond a call's time-out.
constexpr int kStartupGraceMs = 1000;
constexpr const char* kPressAction = "AXPress";
constexpr std::string_view kRaiseAction = "AXRaise";
// After the window manager made a window active, its toolkit reports it so a moment later.
constexpr int kActiveChecks = 30;
constexpr auto kActivePoll = std::chrono::milliseconds(10);

// Owns one GError and maps it onto a result code.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }
  bool failed() const { return error != nullptr; }
  int code() const {
    if (error == nullptr) return ax::success;
    const char* m = error->message != nullptr ? error->message : "";
    if (std::strstr(m, "UnknownObject") != nullptr || std::strstr(m, "ServiceUnknown") != nullptr ||
        std::strstr(m, "UnknownMethod") != nullptr || std::strstr(m, "does not exist") != nullptr) {
      return ax::invalid_element;
    }
    if (std::strstr(m, "imeout") != nullptr || std::strstr(m, "NoReply") != nullptr) return ax::cannot_complete;
    return ax::failure;
  }
};

template <class T>
struct GObjectRef {
  T* p = nullptr;
  explicit GObjectRef(T* q = nullptr) : p(q) {}
  ~GObjectRef() {
    if (p != nullptr) g_object_unref(p);
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

std::string take_string(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

// UTF-16 units of the first `chars` characters of a UTF-8 text.
std::int64_t utf16_units(const std::string& text, std::int64_t chars) {
  std::int64_t units = 0;
  const gchar* p = text.c_str();
  const gchar* end = p + text.size();
  for (std::int64_t i = 0; i < chars && p < end; ++i) {
    const gunichar c = g_utf8_get_char(p);
    units += c > 0xFFFF ? 2 : 1;
    p = g_utf8_next_char(p);
  }
  return units;
}

}  // namespace

struct AtspiAccessibility::Impl {
  bool initialised = false;
  std::unordered_map<AxRef, AtspiAccessible*, platform::AxRefHash> handles;
  int call_ms = kCallFloorMs;
  std::optional<std::chrono::steady_clock::time_point> calls_end;
  std::function<bool(int, const platform::RectF&)> raise_window;

  ~Impl() {
    for (auto& [ref, handle] : handles) g_object_unref(handle);
  }

  bool init() {
    if (!initialised) initialised = atspi_init() >= 0;
    return initialised;
  }

  // The library's time-out for the next calls: the call's own, cut to what is left of the
  // request's budget. False once nothing is left; the calls then time out at once.
  bool bound() {
    int ms = call_ms;
    int grace = kStartupGraceMs;
    if (calls_end) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*calls_end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        atspi_set_timeout(1, 0);
        return false;
      }
      ms = static_cast<int>(std::min<std::int64_t>(ms, left.count()));
      grace = static_cast<int>(std::min<std::int64_t>(grace, left.count()));
    }
    atspi_set_timeout(ms, grace);
    return true;
  }

  AxRef remember(AtspiAccessible* a) {
    AtspiObject* o = ATSPI_OBJECT(a);
    AxRef ref{o->app != nullptr && o->app->bus_name != nullptr ? o->app->bus_name : "",
              o->path != nullptr ? o->path : ""};
    if (handles.size() >= kMaxHandles) {
      for (auto& [r, h] : handles) g_object_unref(h);
      handles.clear();
    }
    auto [it, inserted] = handles.emplace(ref, a);
    if (inserted) g_object_ref(a);
    return ref;
  }

  AtspiAccessible* find(const AxRef& ref) {
    auto it = handles.find(ref);
    return it == handles.end() ? nullptr : it->second;
  }

  std::optional<AtspiRole> role_of(AtspiAccessible* a) {
    bound();
    ErrorSlot e;
    const AtspiRole role = atspi_accessible_get_role(a, e.out());
    if (e.failed()) return std::nullopt;
    return role;
  }

  bool has_state(AtspiAccessible* a, AtspiStateType state, int& error) {
    bound();
    GObjectRef<AtspiStateSet> set(atspi_accessible_get_state_set(a));
    if (!set) {
      error = ax::invalid_element;
      return false;
    }
    return atspi_state_set_contains(set.get(), state);
  }

  AxCopy state_value(AtspiAccessible* a, AtspiStateType state, std::optional<AtspiStateType> only_when = std::nullopt,
                     bool invert = false) {
    bound();
    GObjectRef<AtspiStateSet> set(atspi_accessible_get_state_set(a));
    if (!set) return AxCopy{ax::invalid_element, {}};
    if (only_when && !atspi_state_set_contains(set.get(), *only_when)) return AxCopy{ax::no_value, {}};
    const bool on = atspi_state_set_contains(set.get(), state);
    return AxCopy{ax::success, AxValue{invert ? !on : on}};
  }

  std::optional<std::string> text_of(AtspiAccessible* a) {
    bound();
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a));
    if (!text) return std::nullopt;
    ErrorSlot e;
    const gint count = atspi_text_get_character_count(text.get(), e.out());
    if (e.failed()) return std::nullopt;
    ErrorSlot e2;
    std::string out = take_string(atspi_text_get_text(text.get(), 0, count, e2.out()));
    if (e2.failed()) return std::nullopt;
    return out;
  }

  std::vector<AtspiAccessible*> children(AtspiAccessible* a, int& error) {
    std::vector<AtspiAccessible*> out;
    bound();
    ErrorSlot e;
    const gint count = atspi_accessible_get_child_count(a, e.out());
    if (e.failed()) {
      error = e.code();
      return out;
    }
    for (gint i = 0; i < count; ++i) {
      if (!bound()) {
        error = ax::cannot_complete;
        break;
      }
      ErrorSlot ce;
      AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, ce.out());
      if (child != nullptr) out.push_back(child);
    }
    return out;
  }

  // The window (top-level child of the application) an element lies in.
  AtspiAccessible* window_of(AtspiAccessible* a) {
    AtspiAccessible* at = static_cast<AtspiAccessible*>(g_object_ref(a));
    for (int depth = 0; depth < 64 && at != nullptr && bound(); ++depth) {
      auto role = role_of(at);
      if (role && is_window_role(*role)) return at;
      ErrorSlot e;
      AtspiAccessible* parent = atspi_accessible_get_parent(at, e.out());
      g_object_unref(at);
      at = parent;
    }
    if (at != nullptr) g_object_unref(at);
    return nullptr;
  }

  // The focused descendant of a window: AT-SPI has no system-wide focus query, so the showing
  // part of the window is searched for the focused state, within a bound.
  AtspiAccessible* focused_in(AtspiAccessible* window) {
    std::vector<AtspiAccessible*> queue{static_cast<AtspiAccessible*>(g_object_ref(window))};
    AtspiAccessible* found = nullptr;
    int seen = 0;
    for (std::size_t i = 0; i < queue.size(); ++i) {
      AtspiAccessible* a = queue[i];
      if (found != nullptr || ++seen > kFocusSearchLimit || !bound()) continue;
      GObjectRef<AtspiStateSet> set(atspi_accessible_get_state_set(a));
      if (!set || !atspi_state_set_contains(set.get(), ATSPI_STATE_SHOWING)) continue;
      if (i > 0 && atspi_state_set_contains(set.get(), ATSPI_STATE_FOCUSED)) {
        found = static_cast<AtspiAccessible*>(g_object_ref(a));
        continue;
      }
      int error = ax::success;
      for (auto* child : children(a, error)) queue.push_back(child);
    }
    for (auto* a : queue) g_object_unref(a);
    return found;
  }

  // The window a popup menu belongs to, for a popup window that shows a menu attached to a control
  // (a combo box's list): the toolkit gives the popup a window of its own, while the menu's parent
  // is the control. Such a popup is part of the control's window, as a pop-up button's menu is on
  // macOS. None for any other window.
  AtspiAccessible* popup_owner(AtspiAccessible* window) {
    if (role_of(window) != ATSPI_ROLE_WINDOW) return nullptr;
    int error = ax::success;
    auto kids = children(window, error);
    AtspiAccessible* owner = nullptr;
    if (kids.size() == 1 && role_of(kids.front()) == ATSPI_ROLE_MENU && bound()) {
      ErrorSlot e;
      AtspiAccessible* parent = atspi_accessible_get_parent(kids.front(), e.out());
      if (parent != nullptr && parent != window) owner = window_of(parent);
      if (owner == window) {
        g_object_unref(owner);
        owner = nullptr;
      }
      if (parent != nullptr) g_object_unref(parent);
    }
    for (auto* k : kids) g_object_unref(k);
    return owner;
  }

  // The application's windows, popups of attached menus left out.
  std::vector<AtspiAccessible*> windows_of(AtspiAccessible* app) {
    std::vector<AtspiAccessible*> out;
    int error = ax::success;
    for (auto* child : children(app, error)) {
      auto role = role_of(child);
      AtspiAccessible* owner = role && is_window_role(*role) ? popup_owner(child) : nullptr;
      if (role && is_window_role(*role) && owner == nullptr) {
        out.push_back(child);
        continue;
      }
      if (owner != nullptr) g_object_unref(owner);
      g_object_unref(child);
    }
    return out;
  }

  // The active window; while a popup of an attached menu is open, the window the menu belongs to.
  AtspiAccessible* active_window_of(AtspiAccessible* app) {
    AtspiAccessible* active = nullptr;
    int error = ax::success;
    for (auto* child : children(app, error)) {
      auto role = role_of(child);
      int state_error = ax::success;
      if (active == nullptr && role && is_window_role(*role) && has_state(child, ATSPI_STATE_ACTIVE, state_error)) {
        AtspiAccessible* owner = popup_owner(child);
        active = owner != nullptr ? owner : static_cast<AtspiAccessible*>(g_object_ref(child));
      }
      g_object_unref(child);
    }
    return active;
  }

  AxCopy element_value(AtspiAccessible* a) {
    if (a == nullptr) return AxCopy{ax::no_value, {}};
    AxCopy out{ax::success, AxValue{remember(a)}};
    g_object_unref(a);
    return out;
  }

  AxCopy array_value(std::vector<AtspiAccessible*> items) {
    platform::AxArray out;
    for (auto* a : items) {
      out.push_back(AxValue{remember(a)});
      g_object_unref(a);
    }
    return AxCopy{ax::success, AxValue{std::move(out)}};
  }

  AxCopy extents(AtspiAccessible* a, bool position) {
    bound();
    GObjectRef<AtspiComponent> component(atspi_accessible_get_component_iface(a));
    if (!component) return AxCopy{ax::attribute_unsupported, {}};
    ErrorSlot e;
    AtspiRect* r = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, e.out());
    if (e.failed() || r == nullptr) return AxCopy{e.failed() ? e.code() : ax::failure, {}};
    AxValue v = position ? AxValue{platform::PointF{double(r->x), double(r->y)}}
                         : AxValue{platform::AxSize{double(r->width), double(r->height)}};
    g_free(r);
    return AxCopy{ax::success, std::move(v)};
  }

  AxCopy selected_range(AtspiAccessible* a) {
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a));
    if (!text) return AxCopy{ax::attribute_unsupported, {}};
    auto content = text_of(a);
    if (!content) return AxCopy{ax::failure, {}};
    bound();
    ErrorSlot e;
    std::int64_t start = atspi_text_get_caret_offset(text.get(), e.out());
    std::int64_t end = start;
    ErrorSlot se;
    if (atspi_text_get_n_selections(text.get(), se.out()) > 0) {
      ErrorSlot re;
      AtspiRange* range = atspi_text_get_selection(text.get(), 0, re.out());
      if (range != nullptr) {
        start = std::min(range->start_offset, range->end_offset);
        end = std::max(range->start_offset, range->end_offset);
        g_free(range);
      }
    }
    if (e.failed() || start < 0) return AxCopy{ax::failure, {}};
    const auto from = utf16_units(*content, start);
    const auto to = utf16_units(*content, end);
    return AxCopy{ax::success, AxValue{platform::AxRange{from, to - from}}};
  }

  AxCopy copy(AtspiAccessible* a, std::string_view attribute) {
    const auto role = role_of(a);
    if (!role) return AxCopy{ax::invalid_element, {}};
    auto words = role_words(*role);
    if (*role == ATSPI_ROLE_TEXT) {
      // GTK 3 gives single-line entries the text role; their state tells them from text views.
      GObjectRef<AtspiStateSet> set(atspi_accessible_get_state_set(a));
      if (set && atspi_state_set_contains(set.get(), ATSPI_STATE_SINGLE_LINE))
        words = RoleWords{"AXTextField", nullptr};
    }
    if (attribute == "AXRole") return AxCopy{ax::success, AxValue{std::string(words.role)}};
    if (attribute == "AXSubrole") {
      if (words.subrole == nullptr) return AxCopy{ax::no_value, {}};
      return AxCopy{ax::success, AxValue{std::string(words.subrole)}};
    }
    if (attribute == "AXTitle" || attribute == "AXDescription") {
      bound();
      ErrorSlot e;
      std::string text = take_string(attribute == "AXTitle" ? atspi_accessible_get_name(a, e.out())
                                                            : atspi_accessible_get_description(a, e.out()));
      if (e.failed()) return AxCopy{e.code(), {}};
      if (text.empty()) return AxCopy{ax::no_value, {}};
      return AxCopy{ax::success, AxValue{std::move(text)}};
    }
    if (attribute == "AXValue") {
      if (!has_text_value(*role)) return AxCopy{ax::no_value, {}};
      auto text = text_of(a);
      if (!text) return AxCopy{ax::no_value, {}};
      return AxCopy{ax::success, AxValue{std::move(*text)}};
    }
    if (attribute == "AXNumberOfCharacters") {
      auto text = text_of(a);
      if (!text) return AxCopy{ax::no_value, {}};
      return AxCopy{ax::success, AxValue{double(utf16_units(*text, g_utf8_strlen(text->c_str(), -1)))}};
    }
    if (attribute == "AXEnabled") return state_value(a, ATSPI_STATE_SENSITIVE);
    if (attribute == "AXHidden") return state_value(a, ATSPI_STATE_SHOWING, std::nullopt, true);
    if (attribute == "AXFocused") return state_value(a, ATSPI_STATE_FOCUSED);
    if (attribute == "AXSelected") return state_value(a, ATSPI_STATE_SELECTED, ATSPI_STATE_SELECTABLE);
    if (attribute == "AXExpanded") return state_value(a, ATSPI_STATE_EXPANDED, ATSPI_STATE_EXPANDABLE);
    if (attribute == "AXMinimized") {
      if (!is_window_role(*role)) return AxCopy{ax::attribute_unsupported, {}};
      return state_value(a, ATSPI_STATE_ICONIFIED);
    }
    if (attribute == "AXPosition") return extents(a, true);
    if (attribute == "AXSize") return extents(a, false);
    if (attribute == "AXSelectedTextRange") return selected_range(a);
    if (attribute == "AXChildren") {
      int error = ax::success;
      auto kids = children(a, error);
      if (error != ax::success) return AxCopy{error, {}};
      return array_value(std::move(kids));
    }
    if (attribute == "AXParent") {
      bound();
      ErrorSlot e;
      return element_value(atspi_accessible_get_parent(a, e.out()));
    }
    if (attribute == "AXWindow") return element_value(window_of(a));
    if (*role == ATSPI_ROLE_APPLICATION) {
      if (attribute == "AXWindows") return array_value(windows_of(a));
      if (attribute == "AXFocusedWindow" || attribute == "AXFocusedUIElement") {
        AtspiAccessible* active = active_window_of(a);
        if (active == nullptr || attribute == "AXFocusedWindow") return element_value(active);
        AtspiAccessible* focused = focused_in(active);
        g_object_unref(active);
        return element_value(focused);
      }
    }
    return AxCopy{ax::attribute_unsupported, {}};
  }

  bool is_window(AtspiAccessible* a) {
    const auto role = role_of(a);
    return role && is_window_role(*role);
  }

  // The window manager activates the window; then the toolkit is given a moment to report it.
  int raise(AtspiAccessible* window) {
    bound();
    ErrorSlot e;
    const int pid = static_cast<int>(atspi_accessible_get_process_id(window, e.out()));
    if (e.failed()) return e.code();
    const auto position = extents(window, true);
    const auto size = extents(window, false);
    const auto* at = position.value.as<platform::PointF>();
    const auto* extent = size.value.as<platform::AxSize>();
    if (at == nullptr || extent == nullptr) return ax::cannot_complete;
    if (!raise_window(pid, platform::RectF{at->x, at->y, extent->width, extent->height})) return ax::cannot_complete;
    for (int check = 0; check < kActiveChecks && bound(); ++check) {
      int error = ax::success;
      if (has_state(window, ATSPI_STATE_ACTIVE, error)) break;
      std::this_thread::sleep_for(kActivePoll);
    }
    return ax::success;
  }

  // The accessible's actions, with the index behind each name the helper sees.
  std::vector<std::pair<std::string, int>> actions(AtspiAccessible* a) {
    std::vector<std::pair<std::string, int>> out;
    bound();
    GObjectRef<AtspiAction> action(atspi_accessible_get_action_iface(a));
    if (!action) return out;
    ErrorSlot e;
    const gint n = atspi_action_get_n_actions(action.get(), e.out());
    for (gint i = 0; i < n; ++i) {
      ErrorSlot ne;
      const std::string name = take_string(atspi_action_get_action_name(action.get(), i, ne.out()));
      const bool press = name == "click" || name == "press" || name == "activate" || name == "toggle";
      if (press && std::none_of(out.begin(), out.end(), [](auto& p) { return p.first == kPressAction; })) {
        out.emplace_back(kPressAction, i);
      }
    }
    return out;
  }
};

AtspiAccessibility::AtspiAccessibility() : impl_(std::make_unique<Impl>()) {}
AtspiAccessibility::~AtspiAccessibility() = default;

bool AtspiAccessibility::available() {
  if (!impl_->init()) return false;
  GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
  return static_cast<bool>(desktop);
}

void AtspiAccessibility::raise_windows_with(std::function<bool(int pid, const platform::RectF& frame)> raise) {
  impl_->raise_window = std::move(raise);
}

AxRef AtspiAccessibility::application(int pid) {
  if (!impl_->init()) return {};
  GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return {};
  int error = ax::success;
  AxRef found;
  for (auto* app : impl_->children(desktop.get(), error)) {
    ErrorSlot e;
    // The library's own cache stays as it is: while no AT-SPI main loop runs it answers no read
    // from it, and it needs the states it caches itself. Without them, its handler of a late
    // cache reply asks the application again from inside the bus's dispatch, which D-Bus cannot
    // enter twice: the call would wait for ever.
    if (found.empty() && static_cast<int>(atspi_accessible_get_process_id(app, e.out())) == pid && !e.failed()) {
      found = impl_->remember(app);
    }
    g_object_unref(app);
  }
  return found;
}

int AtspiAccessibility::set_timeout(const AxRef& element, double seconds) {
  if (impl_->find(element) == nullptr) return ax::invalid_element;
  impl_->call_ms = std::max(kCallFloorMs, static_cast<int>(seconds * 1000));
  impl_->bound();
  return ax::success;
}

void AtspiAccessibility::limit_calls(std::optional<std::chrono::milliseconds> budget) {
  impl_->calls_end.reset();
  if (budget) impl_->calls_end = std::chrono::steady_clock::now() + *budget;
}

AxCopy AtspiAccessibility::copy(const AxRef& element, std::string_view attribute) {
  AtspiAccessible* a = impl_->find(element);
  if (a == nullptr) return AxCopy{ax::invalid_element, {}};
  return impl_->copy(a, attribute);
}

AxCopy AtspiAccessibility::copy_range(const AxRef& element, std::string_view attribute, std::uint64_t index,
                                      std::uint64_t max) {
  AtspiAccessible* a = impl_->find(element);
  if (a == nullptr) return AxCopy{ax::invalid_element, {}};
  if (attribute != "AXChildren") return AxCopy{ax::illegal_argument, {}};
  impl_->bound();
  ErrorSlot e;
  const gint count = atspi_accessible_get_child_count(a, e.out());
  if (e.failed()) return AxCopy{e.code(), {}};
  platform::AxArray out;
  for (std::uint64_t i = index; i < static_cast<std::uint64_t>(std::max(count, 0)) && out.size() < max; ++i) {
    if (!impl_->bound()) return AxCopy{ax::cannot_complete, {}};
    ErrorSlot ce;
    AtspiAccessible* child = atspi_accessible_get_child_at_index(a, static_cast<gint>(i), ce.out());
    if (child == nullptr) return AxCopy{ce.failed() ? ce.code() : ax::failure, {}};
    out.push_back(AxValue{impl_->remember(child)});
    g_object_unref(child);
  }
  return AxCopy{ax::success, AxValue{std::move(out)}};
}

int AtspiAccessibility::action_names(const AxRef& element, std::vector<std::string>& names) {
  AtspiAccessible* a = impl_->find(element);
  if (a == nullptr) return ax::invalid_element;
  names.clear();
  for (auto& [name, index] : impl_->actions(a)) names.push_back(name);
  if (impl_->raise_window && impl_->is_window(a)) names.emplace_back(kRaiseAction);
  return ax::success;
}

int AtspiAccessibility::settable(const AxRef& element, std::string_view attribute, bool& settable) {
  AtspiAccessible* a = impl_->find(element);
  settable = false;
  if (a == nullptr) return ax::invalid_element;
  impl_->bound();
  GObjectRef<AtspiStateSet> set(atspi_accessible_get_state_set(a));
  if (!set) return ax::invalid_element;
  if (attribute == "AXValue") {
    GObjectRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(a));
    settable = editable && atspi_state_set_contains(set.get(), ATSPI_STATE_EDITABLE);
  } else if (attribute == "AXSelected") {
    settable = atspi_state_set_contains(set.get(), ATSPI_STATE_SELECTABLE);
  } else if (attribute == "AXFocused") {
    settable = atspi_state_set_contains(set.get(), ATSPI_STATE_FOCUSABLE);
  }
  return ax::success;
}

int AtspiAccessibility::set(const AxRef& element, std::string_view attribute, const AxValue& value) {
  AtspiAccessible* a = impl_->find(element);
  if (a == nullptr) return ax::invalid_element;
  if (attribute == "AXValue") {
    const auto* text = value.as<std::string>();
    if (text == nullptr) return ax::illegal_argument;
    GObjectRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(a));
    if (!editable) return ax::attribute_unsupported;
    impl_->bound();
    ErrorSlot e;
    const bool done = atspi_editable_text_set_text_contents(editable.get(), text->c_str(), e.out());
    return e.failed() ? e.code() : (done ? ax::success : ax::cannot_complete);
  }
  if (attribute == "AXFocused") {
    GObjectRef<AtspiComponent> component(atspi_accessible_get_component_iface(a));
    if (!component) return ax::attribute_unsupported;
    impl_->bound();
    ErrorSlot e;
    const bool done = atspi_component_grab_focus(component.get(), e.out());
    return e.failed() ? e.code() : (done ? ax::success : ax::cannot_complete);
  }
  if (attribute == "AXSelected") {
    const auto* on = value.as<bool>();
    if (on == nullptr) return ax::illegal_argument;
    impl_->bound();
    ErrorSlot pe;
    GObjectRef<AtspiAccessible> parent(atspi_accessible_get_parent(a, pe.out()));
    GObjectRef<AtspiSelection> selection(parent ? atspi_accessible_get_selection_iface(parent.get()) : nullptr);
    if (!selection) return ax::attribute_unsupported;
    impl_->bound();
    ErrorSlot ie;
    const gint index = atspi_accessible_get_index_in_parent(a, ie.out());
    if (ie.failed()) return ie.code();
    impl_->bound();
    ErrorSlot e;
    const bool done = *on ? atspi_selection_select_child(selection.get(), index, e.out())
                          : atspi_selection_deselect_child(selection.get(), index, e.out());
    return e.failed() ? e.code() : (done ? ax::success : ax::cannot_complete);
  }
  return ax::attribute_unsupported;
}

int AtspiAccessibility::perform(const AxRef& element, std::string_view action) {
  AtspiAccessible* a = impl_->find(element);
  if (a == nullptr) return ax::invalid_element;
  if (action == kRaiseAction && impl_->raise_window && impl_->is_window(a)) return impl_->raise(a);
  for (auto& [name, index] : impl_->actions(a)) {
    if (name != action) continue;
    GObjectRef<AtspiAction> iface(atspi_accessible_get_action_iface(a));
    impl_->bound();
    ErrorSlot e;
    const bool done = iface && atspi_action_do_action(iface.get(), index, e.out());
    return e.failed() ? e.code() : (done ? ax::success : ax::cannot_complete);
  }
  return ax::action_unsupported;
}

int AtspiAccessibility::pid(const AxRef& element, int& pid) {
  AtspiAccessible* a = impl_->find(element);
  if (a == nullptr) return ax::invalid_element;
  impl_->bound();
  ErrorSlot e;
  pid = static_cast<int>(atspi_accessible_get_process_id(a, e.out()));
  return e.failed() ? e.code() : ax::success;
}

// AT-SPI has no system-wide hit test: the application's showing windows are asked in turn, the
// active one first, and each answer is asked again until no deeper child holds the point.
int AtspiAccessibility::element_at(int pid, platform::PointF at, AxRef& element) {
  const AxRef app_ref = application(pid);
  AtspiAccessible* app = impl_->find(app_ref);
  if (app == nullptr) return ax::invalid_element;
  const int x = static_cast<int>(at.x);
  const int y = static_cast<int>(at.y);
  auto windows = impl_->windows_of(app);
  std::stable_partition(windows.begin(), windows.end(), [this](AtspiAccessible* w) {
    impl_->bound();
    GObjectRef<AtspiStateSet> set(atspi_accessible_get_state_set(w));
    return set && atspi_state_set_contains(set.get(), ATSPI_STATE_ACTIVE);
  });
  AtspiAccessible* found = nullptr;
  for (auto* w : windows) {
    if (found != nullptr) break;
    impl_->bound();
    GObjectRef<AtspiStateSet> set(atspi_accessible_get_state_set(w));
    GObjectRef<AtspiComponent> component(atspi_accessible_get_component_iface(w));
    ErrorSlot ce;
    if (!set || !atspi_state_set_contains(set.get(), ATSPI_STATE_SHOWING) || !component ||
        !atspi_component_contains(component.get(), x, y, ATSPI_COORD_TYPE_SCREEN, ce.out())) {
      continue;
    }
    found = static_cast<AtspiAccessible*>(g_object_ref(w));
    for (int depth = 0; depth < 64 && impl_->bound(); ++depth) {
      GObjectRef<AtspiComponent> here(atspi_accessible_get_component_iface(found));
      if (!here) break;
      ErrorSlot e;
      AtspiAccessible* child =
          atspi_component_get_accessible_at_point(here.get(), x, y, ATSPI_COORD_TYPE_SCREEN, e.out());
      if (child == nullptr || e.failed()) break;
      g_object_unref(found);
      found = child;
    }
  }
  for (auto* w : windows) g_object_unref(w);
  if (found == nullptr) return ax::no_value;
  element = impl_->remember(found);
  g_object_unref(found);
  return ax::success;
}

}  // namespace kovra::platform_linux
