// Accessibility readers.

#include "kovra/capture_helper/ax_readers.hpp"

#include <cmath>

#include "kovra/base/ascii.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/capture_helper/window_server.hpp"

namespace kovra::capture_helper {

namespace ax_error = platform::ax_error;

// Reads attributes, actions and owners of accessibility elements and builds the records and checks
// that rest on them. copy_attribute turns a failed call into no value, and the typed readers built
// on it add a type test and, for text, a length limit. node_record describes a control held in a
// Target, and target_still_matches reads the same control afresh to tell whether it is still the
// one described. Window identities are compared exactly, so a window that moved or was resized
// even slightly is a different identity.
bool same_window_identity(const WindowIdentity& a, const WindowIdentity& b) {
  return a.pid == b.pid && a.lifetime == b.lifetime && a.window == b.window && a.frame.x == b.frame.x &&
         a.frame.y == b.frame.y && a.frame.width == b.frame.width && a.frame.height == b.frame.height;
}

// A scalar above U+FFFF counts as two units, so the letter a followed by U+1F600 gives 1 + 2 = 3.
// The loop has no step of its own because next advances i.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) units += unicode::next(utf8, i) > 0xFFFF ? 2 : 1;
  return units;
}

// Every error reads as none, so a caller cannot tell an unsupported attribute from a call that
// failed.
std::optional<platform::AxValue> copy_attribute(Accessibility& ax, const AxRef& e, std::string_view attribute) {
  auto r = ax.copy(e, attribute);
  if (r.error != ax_error::success) return std::nullopt;
  return std::move(r.value);
}

// None means unreadable or not a boolean, which is different from false. Callers compare with ==
// true or != false to choose how a missing answer counts.
std::optional<bool> boolean_attribute(Accessibility& ax, const AxRef& e, std::string_view attribute) {
  auto v = copy_attribute(ax, e, attribute);
  if (!v || v->as<bool>() == nullptr) return std::nullopt;
  return *v->as<bool>();
}

std::optional<AxRef> element_attribute(Accessibility& ax, const AxRef& e, std::string_view attribute) {
  auto v = copy_attribute(ax, e, attribute);
  if (!v || v->as<AxRef>() == nullptr) return std::nullopt;
  return *v->as<AxRef>();
}

// The limit n is in scalars, and longer text is refused whole, not cut. With n = 128, 128 scalars
// above U+FFFF make 256 units and pass, while 129 plain letters fail the scalar count.
std::optional<std::string> bounded_string(std::string_view text, std::size_t n) {
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  if (utf16_length(text) > 2 * n || unicode::count_scalars(text) > n) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> string_attribute(Accessibility& ax, const AxRef& e, std::string_view attribute,
                                            std::size_t n) {
  auto v = copy_attribute(ax, e, attribute);
  if (!v || v->as<std::string>() == nullptr) return std::nullopt;
  return bounded_string(*v->as<std::string>(), n);
}

// The cap is 65536 UTF-16 units, and a longer value gives none rather than a shortened text that
// could pass for the whole.
std::optional<std::string> value_string(Accessibility& ax, const AxRef& e) {
  auto v = copy_attribute(ax, e, "AXValue");
  if (!v || v->as<std::string>() == nullptr) return std::nullopt;
  if (utf16_length(*v->as<std::string>()) > 65536) return std::nullopt;
  return *v->as<std::string>();
}

// A failed query counts as not settable.
bool attribute_settable(Accessibility& ax, const AxRef& e, std::string_view attribute) {
  bool settable = false;
  return ax.settable(e, attribute, settable) == ax_error::success && settable;
}

std::optional<int> element_pid(Accessibility& ax, const AxRef& e) {
  int pid = 0;
  if (ax.pid(e, pid) != ax_error::success || pid <= 0) return std::nullopt;
  return pid;
}

// Position and size come from two separate calls. Both must succeed with the expected types, since
// half a frame is of no use to the containment checks.
std::optional<platform::RectF> element_frame(Accessibility& ax, const AxRef& e) {
  auto position = copy_attribute(ax, e, "AXPosition");
  auto size = copy_attribute(ax, e, "AXSize");
  if (!position || !size || position->as<platform::PointF>() == nullptr || size->as<platform::AxSize>() == nullptr) {
    return std::nullopt;
  }
  const auto& p = *position->as<platform::PointF>();
  const auto& s = *size->as<platform::AxSize>();
  return platform::RectF{p.x, p.y, s.width, s.height};
}

ElementName element_name(Accessibility& ax, const AxRef& e) {
  for (const char* attribute : {"AXTitle", "AXDescription", "AXLabel"}) {
    auto text = string_attribute(ax, e, attribute, 128);
    // A title that is missing, blank or over 128 scalars falls through to the description and then
    // to the label. The attribute name is kept because target_still_matches compares it along with
    // the text.
    if (text && !unicode::is_blank(*text)) return ElementName{*text, std::string(attribute)};
  }
  return ElementName{};
}

// Matches a part of the name in any letter case, so AXSecureTextField is caught by "secure".
bool is_private_role(std::string_view role) {
  const std::string lower = ascii::to_lower(role);
  return lower.find("secure") != std::string::npos || lower.find("password") != std::string::npos;
}

namespace {
// The size limit is in bytes. Control characters are refused, such as a line feed (10) or anything
// from 127 to 159.
bool plain_action_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || !unicode::is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = unicode::next(name, i);
    if (c < 32 || (c >= 127 && c <= 159)) return false;
  }
  return true;
}
}  // namespace

std::vector<std::string> action_names(Accessibility& ax, const AxRef& e) {
  std::vector<std::string> names;
  if (ax.action_names(e, names) != ax_error::success) return {};
  // The cut comes before the filter. Of 40 names with two refused among the first 32, 30 are
  // returned and the last eight are not looked at.
  if (names.size() > 32) names.resize(32);
  std::vector<std::string> out;
  for (auto& n : names) {
    if (plain_action_name(n)) out.push_back(std::move(n));
  }
  return out;
}

// Searches the filtered list, so an action past the first 32 or with a refused name counts as
// absent.
bool has_action(Accessibility& ax, const AxRef& e, std::string_view action) {
  for (const auto& n : action_names(ax, e)) {
    if (n == action) return true;
  }
  return false;
}

bool belongs_to_window(Accessibility& ax, const AxRef& e, const AxRef& window) {
  // A matching AXWindow settles it at once, but a missing or different one does not: the parent
  // chain is still tried.
  if (auto w = element_attribute(ax, e, "AXWindow"); w && *w == window) return true;
  AxRef at = e;
  // The step limit ends the walk even if the parents form a loop. An element more than 31 parents
  // below the window is reported as not belonging to it.
  for (int step = 0; step < 31; ++step) {
    auto parent = element_attribute(ax, at, "AXParent");
    if (!parent) return false;
    if (*parent == window) return true;
    at = *parent;
  }
  return false;
}

namespace {
json::Value optional_bool(const std::optional<bool>& b) { return b ? json::Value(*b) : json::Value(); }
}  // namespace

json::Object node_record(Accessibility& ax, const WindowIdentity& window, const std::string& window_id,
                         const std::string& node_id, const Target& target) {
  const auto enabled = boolean_attribute(ax, target.element, "AXEnabled");
  // An unreadable AXEnabled still allows membership; only an explicit false rules it out, and then
  // the parent walk is skipped. Without membership the record offers no actions and no selection.
  const bool member = enabled != false && belongs_to_window(ax, target.element, window.window);
  json::Array actions;
  if (member) {
    for (auto& n : action_names(ax, target.element)) actions.push_back(json::Value(n.c_str()));
  }
  const auto selected = boolean_attribute(ax, target.element, "AXSelected");
  // The middle term asks whether AXSelected could be read, not whether it is true, so an
  // unselected control can still be selectable. It also makes the later dereference of selected
  // valid.
  const bool selectable = member && selected && attribute_settable(ax, target.element, "AXSelected");
  const auto expanded = boolean_attribute(ax, target.element, "AXExpanded");
  json::Array operations;
  if (!actions.empty()) operations.push_back("invoke");
  if (selectable) operations.push_back("set_selected");
  json::Array sources;
  if (target.has_value) sources.push_back("text");
  if (target.name_source) sources.push_back("accessible_name");
  return json::Object{
      {"application", std::to_string(window.pid)},
      {"window", window_id},
      {"window_lifetime", window.lifetime},
      {"node", node_id},
      {"role", target.role},
      {"name", target.name},
      {"enabled", optional_bool(enabled)},
      {"focused", false},
      {"semantic_actions", std::move(actions)},
      {"semantic_operations", std::move(operations)},
      {"semantic_selection", selectable ? json::Value(json::Object{{"selected", *selected}}) : json::Value()},
      {"expanded", optional_bool(expanded)},
      {"selected", optional_bool(selected)},
      {"exact_text_readable", target.has_value || target.name_source.has_value()},
      {"exact_text_sources", std::move(sources)}};
}

// Cheap identity checks come first, and any reading the match depends on that fails counts as a
// mismatch.
bool target_still_matches(Accessibility& ax, const Target& target, const WindowIdentity& window) {
  const auto pid = element_pid(ax, target.element);
  if (!pid || *pid != window.pid) return false;
  // Only an explicit true fails here; a control that does not report AXHidden goes on.
  if (boolean_attribute(ax, target.element, "AXHidden") == true) return false;
  const auto frame = element_frame(ax, target.element);
  if (!frame || !frame_contains(window.frame, *frame)) return false;
  const auto role = string_attribute(ax, target.element, "AXRole", 64);
  if (!role || *role != target.role) return false;
  if (auto subrole = string_attribute(ax, target.element, "AXSubrole", 64); subrole && is_private_role(*subrole)) {
    return false;
  }
  const auto name = element_name(ax, target.element);
  // The same text from another attribute is a mismatch: "Save" as AXTitle no longer matches "Save"
  // recorded from AXDescription.
  return name.text == target.name && name.source == target.name_source;
}

json::Object ax_call_result(int error) {
  // Success shows that the call was accepted, not that it had its effect, hence verified is false.
  if (error == ax_error::success) return json::Object{{"executed", true}, {"verified", false}};
  // The listed codes are reported as not executed. Any other error, such as -25204, leaves
  // executed null because the action may or may not have happened.
  switch (error) {
    case -25211:
    case -25208:
    case -25206:
    case -25205:
    case -25202:
    case -25201:
      return json::Object{{"outcome", "rejected"},
                          {"executed", false},
                          {"code", "macos_ax_action_refused"},
                          {"ax_error_code", error}};
    default:
      return json::Object{{"outcome", "uncertain"},
                          {"executed", nullptr},
                          {"error", "Accessibility did not confirm the action"},
                          {"code", "macos_ax_action_unconfirmed"},
                          {"ax_error_code", error}};
  }
}

}  // namespace kovra::capture_helper
