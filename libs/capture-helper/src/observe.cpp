// Accessibility observations.

#include "kovra/capture_helper/observe.hpp"

#include <cmath>

#include "kovra/base/unicode.hpp"
#include "kovra/base/utf16.hpp"
#include "kovra/capture_helper/text_state.hpp"
#include "kovra/capture_helper/failure.hpp"
#include "kovra/capture_helper/focus.hpp"
#include "kovra/tools_common/process.hpp"

namespace kovra::capture_helper {
namespace {

// Describes the focused window, its focused control and a set of accessibility nodes as JSON, and
// publishes in the session what later keyboard input is checked against. The window is verified,
// the control and nodes are read, and the window is verified again, because focus can move while
// reading. Only when both checks agree are the control and window stored. When the window cannot
// be confirmed, a semantic request may still get a reduced answer that lists windows without
// nodes.
struct Candidate {
  AxRef element;
  std::string role;
  std::optional<bool> enabled;
  std::vector<std::string> actions;
  ElementName name;
  std::optional<std::string> value;
  std::optional<TextState> selection;
  bool has_value = false;
};

std::optional<Candidate> focused_candidate(platform::Platform& p, const WindowIdentity& window, bool event_access) {
  auto focused = focused_control_in_window(p, window);
  if (!focused) return std::nullopt;
  auto role = control_role(p.ax, focused->element);
  if (!role) return std::nullopt;
  Candidate c;
  c.element = focused->element;
  c.role = *role;
  c.enabled = boolean_attribute(p.ax, c.element, "AXEnabled");
  // An unknown enabled state counts as enabled; only an explicit false suppresses the actions and
  // the editable value.
  if (c.enabled != false) c.actions = action_names(p.ax, c.element);
  c.name = element_name(p.ax, c.element);
  // The value is read here only if it can be set, so a present value also means that the control
  // is editable. The record and set_value rely on that.
  if (c.enabled != false && attribute_settable(p.ax, c.element, "AXValue")) {
    c.value = string_attribute(p.ax, c.element, "AXValue", 4096);
  }
  if (event_access && c.value) {
    // A newline already in the value counts as evidence of multiline input even when the role is
    // not a text area.
    const bool multiline = c.role == "AXTextArea" || c.value->find('\n') != std::string::npos;
    c.selection = selection_snapshot(p.ax, c.element, *c.value, multiline);
  }
  // Covers read-only controls as well: their text is not kept in value, but it still counts as
  // readable.
  c.has_value = c.value.has_value() || value_string(p.ax, c.element).has_value();
  return c;
}

json::Value display_size(const platform::RectF& bounds) {
  // JSON has no NaN or infinity, so such a dimension becomes null.
  auto one = [](double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); };
  return json::Array{one(bounds.width), one(bounds.height)};
}

json::Object reduced_form(json::Array windows, std::string_view focus_status, std::optional<std::string> reason) {
  // No window is confirmed as focused in this form, so active is null, meaning unknown, instead of
  // true or false.
  for (auto& w : windows) w.as_object()["active"] = nullptr;
  json::Object out{{"available", true},
                   {"enumeration_scope", "onscreen_windows_in_shared_display"},
                   {"enumeration_complete", false},
                   {"active_windows", std::move(windows)},
                   {"nodes", json::Array{}},
                   {"focus_status", focus_status},
                   {"control_status", "unavailable"},
                   {"node_enumeration", json::Object{{"complete", false}}}};
  if (reason) out["focus_reason"] = *reason;
  return out;
}

// Keeps a window's id stable across observations, so that a reference from an earlier answer still
// names it. The last focused window is tried first, then the observed ones, and a fresh id is made
// only if neither matches.
std::string window_id_for(const CaptureSession& session, const WindowIdentity& w) {
  if (session.last_window) {
    const auto& [last, id] = *session.last_window;
    if (last.pid == w.pid && last.lifetime == w.lifetime && last.window == w.window) return id;
  }
  for (const auto& o : session.observed_windows) {
    if (o.lifetime == w.lifetime && o.record.owner_pid == w.pid && o.element == w.window) return o.id;
  }
  return tools_common::id();
}

json::Object focused_record(platform::Platform& p, const WindowIdentity& w, const std::string& window_id,
                            const std::string& node, const Candidate& c) {
  json::Array actions;
  for (const auto& a : c.actions) actions.push_back(json::Value(a.c_str()));
  json::Array sources;
  if (c.has_value) sources.push_back("text");
  if (c.name.source) sources.push_back("accessible_name");
  json::Array operations;
  if (!actions.empty()) operations.push_back("invoke");
  if (c.value) operations.push_back("set_value");
  json::Value selected_text;
  json::Value selection;
  if (c.selection) {
    selection = json::Array{c.selection->start, c.selection->end};
    // A bare caret such as 4 to 4 is reported as selection [4, 4] with selected_text null. Without
    // a snapshot both are null.
    if (c.selection->start != c.selection->end) {
      selected_text = json::Value(unicode::from_utf16(c.selection->selected()).c_str());
    }
  }
  (void)p;
  // Braced initialisers run from left to right, so exact_text_readable looks at sources before
  // they are moved into the next field. Swapping the two would read a moved-from array.
  return json::Object{{"application", std::to_string(w.pid)},
                      {"window", window_id},
                      {"window_lifetime", w.lifetime},
                      {"node", node},
                      {"focused", true},
                      {"role", c.role},
                      {"name", c.name.text},
                      {"enabled", c.enabled ? json::Value(*c.enabled) : json::Value()},
                      {"editable", c.value.has_value()},
                      {"value", c.value ? json::Value(c.value->c_str()) : json::Value()},
                      {"selected_text", selected_text},
                      {"selection_utf16", selection},
                      {"semantic_actions", std::move(actions)},
                      {"exact_text_readable", !sources.empty()},
                      {"exact_text_sources", std::move(sources)},
                      {"semantic_operations", std::move(operations)}};
}

}  // namespace

Result<json::Object> observe_accessibility(platform::Platform& p, const Flags& flags, CaptureSession& session,
                                           const ObserveRequest& request) {
  const Scope& scope = *session.scope;
  // Cleared before anything can fail, so that each early return leaves no control open to typing.
  // It turns true again only once this call has confirmed a control.
  session.focused_published = false;
  auto verified = verify_focused_window(p, flags, scope);
  if (!verified) {
    // The reduced answer is kept for plain semantic requests with accessibility trusted and no
    // secure input. In the other cases the original error goes back to the caller.
    if (!request.references.empty() || !request.semantic || !p.access.accessibility_trusted() ||
        p.access.secure_input()) {
      return std::move(verified).error();
    }
    session.tree.reset();
    // A cursor continues a walk through a window that can no longer be confirmed, so the caller
    // has to start again instead of receiving a list of windows.
    if (request.cursor) {
      return rejected("semantic_cursor_stale", "The foreground window is unavailable; start a fresh observation");
    }
    KOVRA_TRY_VOID(verify_scope(p.screen, flags, scope));
    json::Array windows = list_windows(p, session, std::nullopt);
    if (windows.empty()) return std::move(verified).error();
    // The scope is checked on both sides of the listing, so a display that changed meanwhile does
    // not yield a list that belongs to neither state.
    KOVRA_TRY_VOID(verify_scope(p.screen, flags, scope));
    const Error& failure = verified.error();
    return reduced_form(std::move(windows), "unavailable",
                        is_plain(failure) ? std::string("macos_window_focus_unverified") : failure.code);
  }
  const WindowIdentity window = *verified;
  const std::string window_id = window_id_for(session, window);
  json::Array windows = request.semantic ? list_windows(p, session, std::make_pair(window, window_id)) : json::Array{};
  const bool event_access = p.access.post_event_access();
  std::optional<Candidate> candidate = focused_candidate(p, window, event_access);
  // Copied out because the candidate is dropped later if focus moves, while the page walk needs
  // the element now.
  const std::optional<AxRef> candidate_element =
      candidate ? std::optional<AxRef>(candidate->element) : std::nullopt;

  json::Array nodes;
  json::Object enumeration;
  if (!request.references.empty()) {
    if (request.references.size() > kMaxReferences) return plain_failure("Too many retained controls");
    // References point into the retained tree and mean something only for the window it was built
    // from.
    if (!session.tree.window || !same_window_identity(*session.tree.window, window)) {
      return plain_failure("The observed window changed");
    }
    for (const auto& reference : request.references) {
      auto target = session.tree.targets.find(reference);
      if (target == session.tree.targets.end()) return plain_failure("The control was not retained");
      // One missing or changed control fails the whole request. That is why the enumeration below
      // can claim to be complete for the requested targets.
      if (!target_still_matches(p.ax, target->second, window)) return plain_failure("The observed control changed");
      nodes.push_back(node_record(p.ax, window, window_id, reference, target->second));
    }
    enumeration = json::Object{{"scope", "sequence_targets"}, {"complete", true}};
  } else if (request.semantic) {
    if (request.cursor) KOVRA_TRY_VOID(session.tree.resume(window, *request.cursor));
    else session.tree.begin(p.ax, window);
    Page page = session.tree.next_page(p, window, window_id, candidate_element);
    nodes = std::move(page.nodes);
    enumeration = std::move(page.enumeration);
  } else {
    enumeration = json::Object{{"scope", "focused_control"}, {"complete", false}};
  }

  auto again = verify_focused_window(p, flags, scope);
  // The scope error is returned before the window result is examined, so a lost scope takes
  // precedence over a changed window.
  KOVRA_TRY_VOID(verify_scope(p.screen, flags, scope));
  if (!again || !same_window_identity(*again, window)) {
    // The nodes were read while focus moved and are discarded along with the tree. A cursor gets a
    // stale error, a request without semantic a plain failure, and the rest the reduced form.
    session.tree.reset();
    if (request.cursor) {
      return rejected("semantic_cursor_stale", "The foreground window changed during semantic traversal");
    }
    if (!request.semantic) return plain_failure("Window focus changed during observation");
    return reduced_form(std::move(windows), "changed", std::nullopt);
  }

  bool listed = false;
  for (const auto& w : windows) listed = listed || w.as_object().at("window") == json::Value(window_id.c_str());
  // Without semantic the list starts empty, so the focused window is always added; otherwise only
  // if the listing missed it.
  if (!listed) {
    windows.insert(windows.begin(),
                   json::Object{{"application", std::to_string(window.pid)},
                                {"window", window_id},
                                {"window_lifetime", window.lifetime},
                                {"active", true},
                                {"name", string_attribute(p.ax, window.window, "AXTitle", 256).value_or("")}});
  }
  // Focus can move to another control inside the same window, which the window check does not
  // notice. The candidate is then left out, while the window and nodes are still reported.
  if (candidate && element_attribute(p.ax, window.application, "AXFocusedUIElement") != candidate->element) {
    candidate.reset();
  }
  bool text_input = false;
  bool multiline = false;
  if (candidate) {
    std::string node = tools_common::id();
    // The node id is reused only while window, element, role and name all match. A renamed control
    // gets a new id, and typing aimed at the old one is refused as stale.
    if (const auto& last = session.focused_control;
        last && last->window.pid == window.pid && last->window.lifetime == window.lifetime &&
        same_window_identity(last->window, window) && last->element == candidate->element &&
        last->role == candidate->role && last->name == candidate->name.text) {
      node = last->node;
    }
    json::Object record = focused_record(p, window, window_id, node, *candidate);
    session.focused_control = FocusedControl{node, candidate->role, candidate->name.text, candidate->name.source,
                                             candidate->has_value, window, candidate->element,
                                             !candidate->actions.empty(), candidate->value.has_value(),
                                             candidate->selection};
    session.focused_published = true;
    text_input = candidate->selection.has_value();
    multiline = candidate->selection && candidate->selection->multiline;
    bool present = false;
    // The focused control may already be among the nodes under the same id, so its record is added
    // only if that id is absent.
    for (const auto& n : nodes) present = present || n.as_object().at("node") == record["node"];
    if (!present) nodes.insert(nodes.begin(), std::move(record));
  }
  // Stored last, so key input accepts only a window id from an observation that passed both window
  // checks.
  session.last_window = std::make_pair(window, window_id);
  return json::Object{{"available", true},
                      {"enumeration_scope", request.semantic ? "onscreen_windows_in_shared_display"
                                                             : "focused_window_in_shared_display"},
                      {"enumeration_complete", false},
                      {"node_enumeration", std::move(enumeration)},
                      {"focus_status", "verified"},
                      {"control_status", session.focused_published ? "verified" : "unavailable"},
                      {"display_size_points", display_size(scope.bounds)},
                      {"event_access", event_access},
                      {"text_input", text_input},
                      {"multiline_text_input", multiline},
                      {"active_windows", std::move(windows)},
                      {"nodes", std::move(nodes)}};
}

}  // namespace kovra::capture_helper
