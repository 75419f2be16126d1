// Step actions, step sites, tab windows and control names.

#include "kovra/tools_browser/step_sites.hpp"

#include "kovra/base/unicode.hpp"

namespace kovra::tools_browser::surface {
namespace {

using tools_common::surface::StepKind;
using tools_common::surface::Target;
namespace step = tools_common::surface::step;

// The tab of the snapshot whose id is `tab`, trimmed.
const json::Value* tab_named(const json::Value* snapshot, std::string_view tab) {
  if (snapshot == nullptr) return nullptr;
  const auto& tabs = member_or_null(*snapshot, "tabs");
  if (!tabs.is_array()) return nullptr;
  // Only the wanted id is trimmed. Ids in the snapshot are compared as they stand, so " t1 " finds
  // the tab "t1", while a tab whose own id carries outer spaces is not matched.
  const auto wanted = unicode::trim(tab);
  for (const auto& entry : tabs.get_array()) {
    const auto* id = text_member(entry, "id");
    if (id != nullptr && std::string_view(*id) == wanted) return &entry;
  }
  return nullptr;
}

}  // namespace

// Gives null when `value` is not an object, the member is absent or it is not a string; an empty
// string still gives a non-null pointer. The pointer refers into `value`, so it must not be used
// after `value` changes or goes away.
const json::String* text_member(const json::Value& value, std::string_view name) {
  const auto& found = member_or_null(value, name);
  return found.is_string() ? &found.get_string() : nullptr;
}

const json::Value& member_or_null(const json::Value& value, std::string_view name) {
  // One static null stands in for every absent member, so a reference can be returned and lookups
  // can be chained: asking for a member of an absent member gives null again.
  static const json::Value kNull;
  const auto* object = value.if_object();
  const auto* found = object != nullptr ? object->if_contains(name) : nullptr;
  return found != nullptr ? *found : kNull;
}

// Adds one name per step in the same order, so an index into `steps` is also an index into the
// result. The switch has no default: a kind without a case would add nothing and shift the names
// after it.
std::vector<std::string> action_names(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  out.reserve(steps.size());
  for (const auto& s : steps) {
    switch (s.kind()) {
      case StepKind::press: out.emplace_back("click"); break;
      case StepKind::set_text: out.emplace_back("fill"); break;
      case StepKind::select: out.emplace_back("select_option"); break;
      case StepKind::toggle: out.emplace_back("set_checked"); break;
      case StepKind::move: out.emplace_back("hover"); break;
      // "press" here means a key. StepKind::press is named "click" above, so the two vocabularies
      // must not be mixed.
      case StepKind::key: out.emplace_back("press"); break;
      case StepKind::double_click:
      case StepKind::right_click:
      case StepKind::drag:
      case StepKind::scroll:
      case StepKind::wait:
      case StepKind::navigate:
      case StepKind::new_tab:
      case StepKind::select_tab:
      case StepKind::close_tab:
      case StepKind::back: out.emplace_back(s.kind_name()); break;
      case StepKind::focus_window:
      case StepKind::open:
      case StepKind::click:
      case StepKind::type:
      case StepKind::copy:
      case StepKind::paste: out.emplace_back("click"); break;
    }
  }
  return out;
}

std::optional<LabelledTarget> site_of(std::string_view url) {
  auto site = Target::site(url);
  if (!site) return std::nullopt;
  return LabelledTarget{std::move(site->first), std::move(site->second)};
}

// Walks the steps while carrying the site the page would be on, and records one entry per step.
// From a page on site A, the steps press, navigate to B, press, back, press give A, B, B, B and
// empty.
std::vector<std::optional<LabelledTarget>> step_sites(const json::Value* snapshot, const std::vector<Step>& steps) {
  std::optional<LabelledTarget> current;
  if (snapshot != nullptr) {
    if (const auto* url = text_member(*snapshot, "url")) current = site_of(*url);
  }
  std::vector<std::optional<LabelledTarget>> out;
  out.reserve(steps.size());
  for (const auto& s : steps) {
    // The site changes before the entry is recorded, so a navigation is listed under its
    // destination. An address that yields no site clears the previous one instead of leaving it in
    // force.
    if (const auto* go = s.as<step::Navigate>()) current = site_of(go->url);
    if (const auto* open = s.as<step::NewTab>()) current = site_of(open->url);
    if (const auto* select = s.as<step::SelectTab>()) {
      // Cleared first, so that a tab missing from the snapshot, or one without a url, gives an
      // unknown site and not that of the tab being left.
      current.reset();
      if (const auto* tab = tab_named(snapshot, select->tab)) {
        if (const auto* url = text_member(*tab, "url")) current = site_of(*url);
      }
    }
    out.push_back(current);
    // The step itself still acts on the page it leaves; what follows is unknown.
    if (s.kind() == StepKind::close_tab || s.kind() == StepKind::back) current.reset();
  }
  return out;
}

// Gives one window per entry of "tabs", in order. A missing field, or an entry that is not an
// object, leaves the window's defaults and does not drop the entry.
std::vector<tools_common::surface::Window> tab_windows(const json::Value* snapshot) {
  std::vector<tools_common::surface::Window> out;
  if (snapshot == nullptr) return out;
  const auto& tabs = member_or_null(*snapshot, "tabs");
  if (!tabs.is_array()) return out;
  for (const auto& tab : tabs.get_array()) {
    tools_common::surface::Window window;
    if (const auto* id = text_member(tab, "id")) window.id = std::string(*id);
    if (const auto* title = text_member(tab, "title")) window.title = std::string(*title);
    if (const auto* url = text_member(tab, "url")) window.url = std::string(*url);
    const auto& active = member_or_null(tab, "active");
    // Only a JSON true counts as focused; an absent member, 1 or "true" gives false.
    window.focused = active.is_bool() && active.get_bool();
    out.push_back(std::move(window));
  }
  return out;
}

// Compares `id` exactly, without the trimming that tab ids get, and returns the first match. The
// pointer refers into `snapshot`.
const json::Value* element(const json::Value& snapshot, std::string_view id) {
  const auto& elements = member_or_null(snapshot, "elements");
  if (!elements.is_array()) return nullptr;
  for (const auto& entry : elements.get_array()) {
    const auto* ref = text_member(entry, "ref");
    if (ref != nullptr && std::string_view(*ref) == id) return &entry;
  }
  return nullptr;
}

// Returns a copy, which may outlive the snapshot. An element with empty text gives an empty
// string, which is distinct from the nullopt for an unknown id or a text that is not a string.
std::optional<std::string> control_name(const json::Value* snapshot, std::string_view id) {
  if (snapshot == nullptr) return std::nullopt;
  const auto* found = element(*snapshot, id);
  if (found == nullptr) return std::nullopt;
  const auto* text = text_member(*found, "text");
  if (text == nullptr) return std::nullopt;
  return std::string(*text);
}

}  // namespace kovra::tools_browser::surface
