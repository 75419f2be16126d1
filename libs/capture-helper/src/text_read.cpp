// Reading a published control's text, one page at a time.

#include "kovra/base/unicode.hpp"
#include "kovra/capture_helper/failure.hpp"
#include "kovra/capture_helper/focus.hpp"
#include "kovra/capture_helper/operations.hpp"

namespace kovra::capture_helper {
namespace {

// Returns one page of a control's text, with offsets counted in Unicode scalars. The target is
// either the published focused control or one retained from the tree walk, and the requested
// source selects which attribute is read. The target is checked, the whole text read and a page
// cut, then the text is read and the target checked again, so a page is returned only if nothing
// was seen to change. No text is kept between pages: each request reads it afresh.
constexpr std::size_t kReadLimit = 32768;
constexpr std::uint64_t kMaxPage = 4096;

// The attribute a source names, when the control advertised it.
std::optional<std::string> source_attribute(std::string_view source, bool has_value,
                                            const std::optional<std::string>& name_source) {
  // "text" is accepted only if the control had a value when it was published; "accessible_name"
  // resolves to whichever attribute supplied the name then.
  if (source == "text" && has_value) return std::string("AXValue");
  if (source == "accessible_name" && name_source) return *name_source;
  return std::nullopt;
}

// Finds the focused control anew and compares it with the recorded one. The process lifetime is
// compared as well as the pid, because a pid can be reused by another process.
bool focused_control_current(platform::Platform& p, const Flags& flags, CaptureSession& session) {
  const auto& recorded = session.focused_control;
  if (!recorded) return false;
  auto focused = verify_focused_control(p, flags, *session.scope);
  if (!focused || focused->window.pid != recorded->window.pid ||
      focused->window.lifetime != recorded->window.lifetime ||
      !same_window_identity(focused->window, recorded->window)) {
    return false;
  }
  auto role = control_role(p.ax, focused->element);
  // An unreadable `AXHidden` compares unequal to true, so only a control that reports itself
  // hidden fails here.
  return role && *role == recorded->role && boolean_attribute(p.ax, focused->element, "AXHidden") != true &&
         element_name(p.ax, focused->element).text == recorded->name;
}

// Needs the tree's window to be the focused one still, as well as the target itself to match;
// either alone could leave an old element accepted.
bool retained_target_current(platform::Platform& p, const Flags& flags, CaptureSession& session, const Target& target) {
  if (!session.tree.window) return false;
  auto now = verify_focused_window(p, flags, *session.scope);
  return now && same_window_identity(*session.tree.window, *now) && target_still_matches(p.ax, target, *now);
}

}  // namespace

// Cuts by scalars, never inside a UTF-8 sequence. For "aé😀" with offset 1 and limit 1, the total
// is 3, the bytes from 1 to 3 are taken, and `next_offset` is 2.
Result<json::Object> text_page(std::string_view text, std::string_view source, std::uint64_t offset,
                               std::uint64_t limit) {
  if (limit == 0 || limit > kMaxPage) return plain_failure("Text limit must be between 1 and 4096");
  const std::uint64_t total = unicode::count_scalars(text);
  // An offset equal to the total is allowed and gives an empty last page, which also lets empty
  // text be read at offset 0.
  if (offset > total) return plain_failure("Text offset is outside the current target");
  // `begin` and `end` are byte positions, whereas `offset` and `taken` count scalars; the two
  // differ after any non-ASCII character.
  std::size_t begin = 0;
  for (std::uint64_t i = 0; i < offset; ++i) unicode::next(text, begin);
  std::size_t end = begin;
  std::uint64_t taken = 0;
  while (taken < limit && end < text.size()) {
    unicode::next(text, end);
    ++taken;
  }
  // The sum cannot overflow, since `offset` is at most the total and `taken` at most 4096.
  const bool truncated = offset + taken < total;
  return json::Object{{"authority", false},
                      {"next_offset", truncated ? json::Value(offset + taken) : json::Value()},
                      {"offset", offset},
                      {"offset_unit", "unicode_scalar"},
                      {"source", source},
                      {"target_ref", ""},
                      {"text", text.substr(begin, end - begin)},
                      {"truncated", truncated},
                      {"untrusted", true}};
}

Result<json::Object> read_text(platform::Platform& p, const Flags& flags, CaptureSession& session,
                               const capture_wire::TextRequest& request) {
  AxRef element;
  std::optional<std::string> attribute;
  std::function<bool()> still_current;
  const auto& published = session.focused_control;
  // The focused control is tried first, and only while it is marked as published; otherwise the id
  // is looked up among the tree's targets.
  if (session.focused_published && published && request.target == published->node) {
    attribute = source_attribute(request.source, published->has_value, published->name_source);
    if (!attribute) {
      return rejected("text_read_unavailable",
                      "text_read_unavailable: Use a text source advertised on this accessibility target");
    }
    element = published->element;
    still_current = [&] { return focused_control_current(p, flags, session); };
  } else {
    KOVRA_TRY_VOID(verify_focused_window(p, flags, *session.scope));
    auto retained = session.tree.targets.find(request.target);
    if (retained == session.tree.targets.end()) return plain_failure("The accessibility target was not retained");
    // Copied, and copied again into the check below, so the comparison does not depend on the map
    // entry staying in place.
    const Target target = retained->second;
    attribute = source_attribute(request.source, target.has_value, target.name_source);
    if (!attribute) {
      return rejected("text_read_unavailable",
                      "text_read_unavailable: Use a text source advertised on this accessibility target");
    }
    element = target.element;
    still_current = [&p, &flags, &session, target] { return retained_target_current(p, flags, session, target); };
  }
  if (!still_current()) return plain_failure("The published accessibility target changed");
  // The limit applies to the whole text, not to the page, so a small page of an overlong text is
  // refused too.
  const auto first = string_attribute(p.ax, element, *attribute, kReadLimit);
  if (!first) {
    return rejected("text_read_unavailable",
                    "text_read_unavailable: The accessibility text is unavailable or exceeds the read limit");
  }
  KOVRA_TRY(auto page, text_page(*first, request.source, request.offset, request.limit));
  const auto second = string_attribute(p.ax, element, *attribute, kReadLimit);
  // The target is checked last, after the second read, so a change of window during that read is
  // noticed as well.
  if (second != first || !still_current()) return plain_failure("Text or window changed during the read");
  return page;
}

}  // namespace kovra::capture_helper
