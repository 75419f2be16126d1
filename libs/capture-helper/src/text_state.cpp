// Text states.

#include "kovra/capture_helper/text_state.hpp"

#include "kovra/base/utf16.hpp"
#include "kovra/capture_helper/focus.hpp"

namespace kovra::capture_helper {
namespace {

// Builds an editable control's text state: its value in UTF-16 with the selection as start and end
// offsets. `text_state` first checks that the control can be edited and reads its value, then
// `selection_snapshot` adds the selection and rejects ranges that do not fit the value or cut a
// surrogate pair.
bool splits_pair(const std::u16string& s, std::int64_t at) {
  return at > 0 && at < static_cast<std::int64_t>(s.size()) && s[at - 1] >= 0xD800 && s[at - 1] < 0xDC00 &&
         s[at] >= 0xDC00 && s[at] < 0xE000;
}

}  // namespace

std::optional<TextState> selection_snapshot(Accessibility& ax, const AxRef& e, std::string_view value, bool multiline) {
  auto range = copy_attribute(ax, e, "AXSelectedTextRange");
  if (!range || range->as<platform::AxRange>() == nullptr) return std::nullopt;
  const auto r = *range->as<platform::AxRange>();
  TextState s{unicode::to_utf16(value), r.location, r.location + r.length, multiline};
  // With both parts non-negative the start cannot exceed the end, so testing the end is enough.
  if (r.location < 0 || r.length < 0 || s.end > static_cast<std::int64_t>(s.value.size())) return std::nullopt;
  // In "a😀", three units long, a selection from 1 to 2 ends between the two surrogates and is
  // refused; 1 to 3 is accepted.
  if (splits_pair(s.value, s.start) || splits_pair(s.value, s.end)) return std::nullopt;
  return s;
}

std::optional<TextState> text_state(Accessibility& ax, const AxRef& e) {
  const auto role = control_role(ax, e);
  // Only an explicit false disables the control; a missing `AXEnabled` does not.
  if (!role || boolean_attribute(ax, e, "AXEnabled") == false || !attribute_settable(ax, e, "AXValue")) {
    return std::nullopt;
  }
  const auto value = string_attribute(ax, e, "AXValue", kMaxEditedScalars);
  if (!value) return std::nullopt;
  // A line break in the value marks the control as multiline whatever its role.
  const bool multiline = *role == "AXTextArea" || value->find('\n') != std::string::npos;
  return selection_snapshot(ax, e, *value, multiline);
}

}  // namespace kovra::capture_helper
