// The compact projection of a computer, desktop or browser observation inside a tool output
// preview: the members that identify it and the focused parts of it come first, each list and
// member within its own byte budget.

#include <array>
#include <optional>
#include <string>

#include "kovra/agent_core/output_text.hpp"
#include "kovra/agent_core/preview.hpp"

namespace kovra::agent_core::tool_output {
namespace {

using output_text::compact_size;

// The list budgets bound an array on its own while it is built. The others bound the object that
// receives the member, with all it already holds.
constexpr std::size_t kMemberBudget = 4000;
constexpr std::size_t kAccessibilityBudget = 6500;
constexpr std::size_t kAccessibilityMemberBudget = 1500;
constexpr std::size_t kFilteredListBudget = 1500;
constexpr std::size_t kFilteredMemberBudget = 2500;
constexpr std::size_t kNodeListBudget = 4000;
constexpr std::size_t kNodeMemberBudget = 5700;
constexpr std::size_t kElementListBudget = 2000;
constexpr std::size_t kElementsBudget = 6500;

// The order is a priority: all these names share kMemberBudget, so a large early member can keep
// later ones out.
constexpr std::array<std::string_view, 30> kObservationMembers = {
    "observation_id",  "session_generation", "source_observation_id", "captured_at_ms",     "projection",
    "width",           "height",             "coordinate_space",      "image_transform",    "capture_display_ref",
    "display_origin",  "scope_size",         "url",                   "tab_id",             "document_id",
    "frame_id",        "evidence_metadata",  "focus",                 "semantic_source",    "collection_truncated",
    "elements_truncated", "element_scope",   "element_total",         "element_offset",     "next_element_offset",
    "semantic_page",   "semantic_search",    "windows",               "displays",           "capabilities"};

constexpr std::array<std::string_view, 8> kAccessibilityMembers = {
    "available",        "focus_status",       "focus_reason", "control_focus_status",
    "enumeration_scope", "enumeration_complete", "window_total", "node_enumeration"};

constexpr std::array<std::string_view, 13> kNodeMembers = {
    "target_ref", "window_ref",          "role",               "name",                "text",     "enabled", "focused",
    "semantic_operations", "semantic_actions", "semantic_selection", "exact_text_readable", "expanded", "selected"};

constexpr std::array<std::string_view, 10> kElementMembers = {"ref",  "frame_id", "tag",      "role",     "type",
                                                              "text", "focused",  "disabled", "readonly", "checked"};

json::Object read_with(std::string_view output_id, std::string pointer) {
  json::Object r;
  r["output_ref"] = output_id;
  r["json_pointer"] = pointer;
  return r;
}

// Returns null both for a value that is not an object and for an absent name, so lookups can be
// chained with one null test per step.
const json::Value* member(const json::Value& v, std::string_view name) {
  const auto* o = v.if_object();
  return o ? o->if_contains(name) : nullptr;
}

// Only a JSON boolean counts; the string "true" or the number 1 does not.
bool is_true(const json::Value* v) { return v && v->is_bool() && v->get_bool(); }

// A JSON array built element by element under a byte budget; its size is kept as it grows so
// that each candidate costs the measurement of itself alone.
class BoundedList {
 public:
  explicit BoundedList(std::size_t budget) : budget_(budget) {}
  // A starting list over the budget is kept, but its size is recorded as budget + 1, which makes
  // every later try_push refuse.
  explicit BoundedList(std::size_t budget, json::Array start) : budget_(budget), list_(std::move(start)) {
    size_ = compact_size(json::Value(list_), budget_).value_or(budget_ + 1);
  }

  // Appends the element when the list then stays within the budget and can be written.
  bool try_push(json::Value element) {
    // Must come before the subtraction below: the sizes are unsigned, and an oversized starting
    // list would wrap the room to a huge number.
    if (size_ > budget_) return false;
    const std::size_t separator = list_.empty() ? 0 : 1;
    const std::size_t room = budget_ - size_;
    if (room < separator) return false;
    auto own = compact_size(element, room - separator);
    if (!own) return false;
    // The size starts at 2 for the brackets. With a budget of 1500, a first element of 10 brings
    // it to 12, and a second of 10 brings it to 23 because of the comma.
    size_ += separator + *own;
    list_.push_back(std::move(element));
    return true;
  }

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }
  // Moves the elements out, so empty() and size() have to be asked first, as the callers here do.
  json::Array take() { return std::move(list_); }

 private:
  std::size_t budget_;
  json::Array list_;
  std::size_t size_ = 2;
};

// Null members are left out, unlike in compact_element, which copies them.
json::Object compact_node(const json::Object& node) {
  json::Object out;
  for (auto name : kNodeMembers) {
    const auto* v = node.if_contains(name);
    if (v && !v->is_null()) out[name] = *v;
  }
  return out;
}

// A string passes unchanged. Any other value that is not an object becomes {}, so it still takes a
// place and the element counts in add_elements stay comparable.
json::Value compact_element(const json::Value& element) {
  if (element.is_string()) return element;
  json::Object out;
  if (const auto* o = element.if_object()) {
    for (auto name : kElementMembers) {
      if (const auto* v = o->if_contains(name)) out[name] = *v;
    }
  }
  return out;
}

// Elements whose `flag` is true, as many as fit the list budget; later smaller ones still count.
void add_filtered(json::Object& summary, const json::Object& accessibility, std::string_view name,
                  std::string_view flag) {
  const auto* list = accessibility.if_contains(name);
  if (!list || !list->is_array()) return;
  BoundedList kept(kFilteredListBudget);
  for (const auto& element : list->get_array()) {
    if (is_true(member(element, flag))) kept.try_push(element);
  }
  if (!kept.empty()) try_insert(summary, name, kept.take(), kFilteredMemberBudget);
}

// One of three signs is enough: the enumeration can be continued, the observation carries a
// semantic_search object, or the enumeration scope is "sequence_targets".
bool wants_node_preview(const json::Value& observation, const json::Object& accessibility) {
  const auto* enumeration = accessibility.if_contains("node_enumeration");
  if (enumeration && is_true(member(*enumeration, "continuation_supported"))) return true;
  const auto* search = member(observation, "semantic_search");
  if (search && search->is_object()) return true;
  const auto* scope = enumeration ? member(*enumeration, "scope") : nullptr;
  return scope && scope->is_string() && scope->get_string() == "sequence_targets";
}

// Continues the "nodes" list that add_filtered left in the summary: focused nodes come first in
// full, then the others in compact form until one does not fit.
void add_node_preview(json::Object& summary, const json::Array& nodes) {
  json::Array start;
  if (const auto* focused = summary.if_contains("nodes"); focused && focused->is_array()) start = focused->get_array();
  BoundedList preview(kNodeListBudget, std::move(start));
  for (const auto& node : nodes) {
    // Focused nodes were already offered to the list by add_filtered; taking them again would
    // duplicate them.
    if (is_true(member(node, "focused"))) continue;
    json::Value compact = node.is_object() ? json::Value(compact_node(node.get_object())) : json::Value(json::Object());
    if (!preview.try_push(std::move(compact))) break;
  }
  // Compares counts: with 10 nodes, 1 focused and kept and 9 compact ones added, 10 == 10 gives
  // true. A focused node that missed its own list budget is skipped here as well, so the count
  // falls short and gives false.
  summary["node_preview_complete"] = preview.size() == nodes.size();
  try_insert(summary, "nodes", preview.take(), kNodeMemberBudget);
}

json::Object accessibility_summary(const json::Value& observation, const json::Value& accessibility,
                                   std::string_view output_id, const std::string& pointer) {
  json::Object a;
  a["inline_partial"] = true;
  // Set before the source is examined, so a value that is not an object still yields a marker and
  // a pointer to the full data.
  a["read_with"] = read_with(output_id, pointer + "/accessibility");
  const auto* source = accessibility.if_object();
  if (!source) return a;
  for (auto name : kAccessibilityMembers) {
    if (const auto* v = source->if_contains(name)) try_insert(a, name, *v, kAccessibilityMemberBudget);
  }
  add_filtered(a, *source, "active_windows", "active");
  // Has to run before add_node_preview, which takes the "nodes" member written here as its
  // starting list.
  add_filtered(a, *source, "nodes", "focused");
  const auto* nodes = source->if_contains("nodes");
  if (nodes && nodes->is_array() && wants_node_preview(observation, *source)) add_node_preview(a, nodes->get_array());
  return a;
}

// Follows focus, target, element_ref; a missing step or a reference that is not a string means
// that no focus is known.
std::optional<std::string> focus_reference(const json::Value& observation) {
  const auto* focus = member(observation, "focus");
  const auto* target = focus ? member(*focus, "target") : nullptr;
  const auto* ref = target ? member(*target, "element_ref") : nullptr;
  if (!ref || !ref->is_string()) return std::nullopt;
  return std::string(ref->get_string());
}

// Puts the focused elements ahead of the rest so that the budget reaches them first: refs e1, e2,
// e3 with focus on e2 are tried as e2, e1, e3. Without a known focus the source order stands. The
// order holds pointers into elements, which must outlive this call.
void add_elements(json::Object& projection, const json::Value& observation, const json::Array& elements) {
  std::vector<const json::Value*> order;
  order.reserve(elements.size());
  const auto focus = focus_reference(observation);
  auto is_focus = [&](const json::Value& e) {
    const auto* ref = member(e, "ref");
    return focus && ref && ref->is_string() && ref->get_string() == *focus;
  };
  if (focus) {
    for (const auto& e : elements) {
      if (is_focus(e)) order.push_back(&e);
    }
  }
  for (const auto& e : elements) {
    if (!focus || !is_focus(e)) order.push_back(&e);
  }
  BoundedList preview(kElementListBudget);
  for (const auto* e : order) {
    // Stops at the first misfit, so the preview is an unbroken run from the start of the order.
    if (!preview.try_push(compact_element(*e))) break;
  }
  projection["element_preview_scope"] =
      preview.size() == elements.size() ? "all_returned_refs" : "partial_returned_refs";
  try_insert(projection, "elements", preview.take(), kElementsBudget);
}

}  // namespace

// Adds the member only if the whole object then stays within the budget. On failure the name is
// absent afterwards, even if it held an earlier value. With a budget of 2500 and an object of
// 2490, "status":"ok" plus its comma adds 14, giving 2504, so it is removed again; a shorter
// member may still fit later.
void try_insert(json::Object& object, std::string_view name, const json::Value& value, std::size_t budget) {
  // A value that alone passes the budget cannot fit; it is not copied at all.
  if (!compact_size(value, budget)) {
    object.erase(name);
    return;
  }
  object[name] = value;
  if (!compact_size(object, budget)) object.erase(name);
}

// Fills the projection in order of priority: plain members up to 4000, then accessibility, then
// elements, the last two under the same limit of 6500. If accessibility brings the object to 6000,
// an elements list of 1500 is dropped whole.
json::Object observation_projection(const json::Value& observation, std::string_view output_id,
                                    std::string_view pointer) {
  json::Object p;
  p["inline_partial"] = true;
  p["read_with"] = read_with(output_id, std::string(pointer));
  const auto* source = observation.if_object();
  if (!source) return p;
  for (auto name : kObservationMembers) {
    if (const auto* v = source->if_contains(name)) try_insert(p, name, *v, kMemberBudget);
  }
  if (const auto* accessibility = source->if_contains("accessibility")) {
    auto summary = accessibility_summary(observation, *accessibility, output_id, std::string(pointer));
    try_insert(p, "accessibility", summary, kAccessibilityBudget);
  }
  if (const auto* elements = source->if_contains("elements"); elements && elements->is_array()) {
    add_elements(p, observation, elements->get_array());
  }
  return p;
}

}  // namespace kovra::agent_core::tool_output
