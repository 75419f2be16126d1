#pragma once
// The small accessibility readers the walk, the verifications and the operations share: typed
// attribute reads with their text limits (a text over its limit counts as absent, never cut
// short), names, actions, frames, window membership and the record of one control.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/platform/accessibility.hpp"
#include "kovra/platform/geometry.hpp"

namespace kovra::capture_helper {

using platform::Accessibility;
using platform::AxRef;

// The verified foreground window.
struct WindowIdentity {
  AxRef application;
  AxRef window;
  std::uint64_t lifetime = 0;
  platform::RectF frame;
  int pid = 0;
};

// Equal pid, lifetime, window element and all four frame numbers.
bool same_window_identity(const WindowIdentity& a, const WindowIdentity& b);

// One retained control of the tree.
struct Target {
  std::string role;
  std::string name;
  std::optional<std::string> name_source;
  bool has_value = false;
  AxRef element;
};

std::size_t utf16_length(std::string_view utf8);

std::optional<platform::AxValue> copy_attribute(Accessibility& ax, const AxRef& e, std::string_view attribute);
std::optional<bool> boolean_attribute(Accessibility& ax, const AxRef& e, std::string_view attribute);
std::optional<AxRef> element_attribute(Accessibility& ax, const AxRef& e, std::string_view attribute);
// None when the text has more than 2n UTF-16 units, is not valid, or has more than n scalars.
std::optional<std::string> bounded_string(std::string_view text, std::size_t n);
std::optional<std::string> string_attribute(Accessibility& ax, const AxRef& e, std::string_view attribute,
                                            std::size_t n);
// "AXValue" when it is text of at most 65536 UTF-16 units.
std::optional<std::string> value_string(Accessibility& ax, const AxRef& e);
bool attribute_settable(Accessibility& ax, const AxRef& e, std::string_view attribute);
std::optional<int> element_pid(Accessibility& ax, const AxRef& e);
std::optional<platform::RectF> element_frame(Accessibility& ax, const AxRef& e);

struct ElementName {
  std::string text;
  std::optional<std::string> source;
};
ElementName element_name(Accessibility& ax, const AxRef& e);
bool is_private_role(std::string_view role);
std::vector<std::string> action_names(Accessibility& ax, const AxRef& e);
bool has_action(Accessibility& ax, const AxRef& e, std::string_view action);
bool belongs_to_window(Accessibility& ax, const AxRef& e, const AxRef& window);

// The record of one control as the evidence lists it (without "text").
json::Object node_record(Accessibility& ax, const WindowIdentity& window, const std::string& window_id,
                         const std::string& node_id, const Target& target);
bool target_still_matches(Accessibility& ax, const Target& target, const WindowIdentity& window);
// The result object of a performed action or a written attribute.
json::Object ax_call_result(int error);

}  // namespace kovra::capture_helper
