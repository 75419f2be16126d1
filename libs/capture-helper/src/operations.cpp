// Accessibility operations.

#include "kovra/capture_helper/operations.hpp"

#include <algorithm>

#include "kovra/base/unicode.hpp"
#include "kovra/capture_helper/failure.hpp"
#include "kovra/capture_helper/focus.hpp"
#include "kovra/capture_helper/window_server.hpp"

namespace kovra::capture_helper {
namespace {

using capture_wire::Operation;

// Carries out one accessibility request on a control or window recorded earlier in the session,
// and answers with a JSON object. perform_operation picks one of three chains, for a control kept
// in the tree, the focused control or a whole window. Each chain reads the live state again,
// refuses if it differs from the record, and with dispatch false stops there with a ready answer.
// With dispatch true it goes on to act, and where it changes a value or raises a window it reads
// back the result. session.scope must be set before the call, since the chains dereference it.
json::Object refusal(std::string_view message, std::optional<std::string> code) {
  json::Object out{{"outcome", "rejected"}, {"status", "rejected"}, {"executed", false}, {"error", message}};
  if (code) out["code"] = *code;
  return out;
}

// The shared answer of a preflight that passed. It has no "executed" key, because nothing has been
// sent to the control.
const json::Object kReady{{"ready", true}};

// Both parts are needed: focus can move to another control while the window stays the same.
bool same_focused(const FocusedElement& a, const FocusedElement& b) {
  return same_window_identity(a.window, b.window) && a.element == b.element;
}

// The text a set_value may write: at most 4096 scalars, no control character but line feed.
bool supported_text(const json::Value* value) {
  // A null pointer stands for a request that carried no value, and a JSON value of another type is
  // refused before get_string is reached.
  if (value == nullptr || !value->is_string()) return false;
  const std::string_view text(value->get_string());
  // Validity comes first, so counting and stepping only meet well-formed UTF-8. The limit counts
  // scalars, not bytes: 4096 times "é" passes although it takes 8192 bytes.
  if (!unicode::is_valid_utf8(text) || unicode::count_scalars(text) > 4096) return false;
  // The loop has no increment of its own because unicode::next moves i past the scalar it returns.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = unicode::next(text, i);
    // Tab (0x09), carriage return (0x0D), delete (0x7F) and 0x80 to 0x9F are refused; 0x0A and
    // 0xA0 pass.
    if (c != 0x0A && (c <= 0x1F || (c >= 0x7F && c <= 0x9F))) return false;
  }
  return true;
}

// The pointer refers into the optional itself, so it must not outlive the request that holds it.
const json::Value* optional_value(const std::optional<json::Value>& v) { return v ? &*v : nullptr; }

// Serves invoke and set_selected on a control from the session's tree. The control's window must
// be focused, but the control itself need not be. Refusals before the act share one code,
// whichever check failed.
json::Object retained_chain(platform::Platform& p, const Flags& flags, CaptureSession& session, const Target& target,
                            const capture_wire::OperationRequest& request, bool dispatch) {
  const auto changed = [](std::string_view message) { return refusal(message, "macos_semantic_target_changed"); };
  const auto failed = [&](const Error& e) { return changed(e.message); };
  auto current = verify_focused_window(p, flags, *session.scope);
  if (!current) return failed(current.error());
  const auto& tree_window = session.tree.window;
  // Comparing with false refuses only a control that reports itself disabled. One that gives no
  // AXEnabled at all passes this test.
  if (!tree_window || !same_window_identity(*tree_window, *current) || !target_still_matches(p.ax, target, *current) ||
      boolean_attribute(p.ax, target.element, "AXEnabled") == false) {
    return changed("The observed control changed");
  }
  const AxRef& e = target.element;
  if (request.operation == Operation::invoke) {
    if (!request.action_name || !has_action(p.ax, e, *request.action_name)) {
      return changed("The advertised action is no longer available");
    }
  } else {
    // The value is checked here too, so a preflight never promises what the act would refuse.
    const auto selected = boolean_attribute(p.ax, e, "AXSelected");
    const json::Value* expected = optional_value(request.expected_value);
    const json::Value* value = optional_value(request.value);
    // The request must state the selection it saw. If it expects false and the control now reads
    // true, it is refused, so a change made in between is not overwritten. Both values must be
    // JSON booleans; the string "true" does not count.
    if (!selected || !attribute_settable(p.ax, e, "AXSelected") || expected == nullptr || !expected->is_bool() ||
        expected->get_bool() != *selected || value == nullptr || !value->is_bool()) {
      return changed("The selection capability or state changed");
    }
  }
  // This comes after the reads of the control, so evidence that lapsed during them still stops the
  // act.
  if (auto ok = current_evidence(session, p.clock, flags); !ok) return failed(ok.error());
  if (!p.access.accessibility_trusted() || p.access.secure_input() ||
      p.windows.frontmost_pid() != tree_window->pid) {
    return changed("The foreground window changed");
  }
  auto lifetime = p.processes.start_time(tree_window->pid);
  if (!lifetime) return failed(lifetime.error());
  // A process id can be reused, so the start time must match as well: the same pid with a later
  // start is another process. A missing AXFocusedWindow compares unequal and refuses too.
  if (*lifetime != tree_window->lifetime ||
      element_attribute(p.ax, tree_window->application, "AXFocusedWindow") != tree_window->window) {
    return changed("The foreground window changed");
  }
  // A preflight has passed the same checks as a real act by this point, and ends before anything
  // is changed.
  if (!dispatch) return kReady;
  // action_name was required above, so it holds a value here.
  if (request.operation == Operation::invoke) return ax_call_result(p.ax.perform(e, *request.action_name));

  const bool wanted = request.value->get_bool();
  const int error = p.ax.set(e, "AXSelected", platform::AxValue{wanted});
  if (error != platform::ax_error::success) return ax_call_result(error);
  auto again = verify_focused_window(p, flags, *session.scope);
  // A successful set is not taken as proof. Evidence, window, control and the selection read back
  // must all hold; if one fails, the answer keeps "executed" true but its outcome is "uncertain",
  // since the write was already accepted.
  const bool verified = current_evidence(session, p.clock, flags) && again && same_window_identity(*again, *current) &&
                        target_still_matches(p.ax, target, *current) &&
                        boolean_attribute(p.ax, e, "AXSelected") == wanted;
  return json::Object{{"executed", true},
                      {"verified", verified},
                      {"effect_verified", verified},
                      {"worker_quiescent", true},
                      {"outcome", verified ? "succeeded" : "uncertain"}};
}

// Serves the one control recorded as focused, for invoke and set_value. Focus is read at the start
// and again after the other checks, so a control that lost focus in between is not acted on.
json::Object focused_chain(platform::Platform& p, const Flags& flags, CaptureSession& session,
                           const capture_wire::OperationRequest& request, bool dispatch) {
  const auto refuse = [](const Error& e) {
    // A plain error is reported by its message alone; other errors keep their own code.
    return refusal(e.message, is_plain(e) ? std::nullopt : std::optional<std::string>(e.code));
  };
  const auto& recorded = session.focused_control;
  // The test for an empty node keeps an empty request target from matching a record that has no
  // node.
  if (!session.focused_published || !recorded || recorded->node.empty() || request.target != recorded->node) {
    return refusal("The referenced control is no longer current", std::nullopt);
  }
  auto first = verify_focused_control(p, flags, *session.scope);
  if (!first) return refuse(first.error());
  if (!same_focused(*first, FocusedElement{recorded->window, recorded->element})) {
    return refusal("Focus changed before input", std::nullopt);
  }
  auto role = control_role(p.ax, first->element);
  if (!role) return refuse(role.error());
  // The same element can come to show something else, so its role and name must still equal what
  // was recorded.
  if (*role != recorded->role || element_name(p.ax, first->element).text != recorded->name) {
    return refusal("The control's role or label changed", std::nullopt);
  }
  const auto enabled = boolean_attribute(p.ax, first->element, "AXEnabled");
  if (request.operation == Operation::invoke) {
    if (enabled == false || !recorded->has_semantic_actions) {
      return refusal("The focused control does not support the requested operation", std::nullopt);
    }
    if (!request.action_name || !has_action(p.ax, first->element, *request.action_name)) {
      return refusal("The advertised action is no longer available", std::nullopt);
    }
  } else if (request.operation == Operation::set_value) {
    // Stays empty if the control is not editable, is disabled, cannot be written or gives no
    // readable string. These cases end in the same refusal.
    std::optional<std::string> current;
    if (recorded->editable && enabled != false && attribute_settable(p.ax, first->element, "AXValue")) {
      current = string_attribute(p.ax, first->element, "AXValue", 4096);
    }
    if (!current) return refusal("The focused control has no verified writable value", std::nullopt);
    if (!supported_text(optional_value(request.value))) return refusal("Unsupported text value", std::nullopt);
    const json::Value* expected = optional_value(request.expected_value);
    if (expected == nullptr || !expected->is_string())
      return refusal("The observed old value is required", std::nullopt);
    // The write goes ahead only over the text the request saw. If it expects "abc" and the field
    // now holds "abcd", it is refused and the newer text stays.
    if (std::string_view(expected->get_string()) != *current)
      return refusal("The value changed before input", std::nullopt);
  } else {
    // A set_selected whose target is not in the tree can end here, as the focused chain has no
    // selection step.
    return refusal("The focused control does not support the requested operation", std::nullopt);
  }
  // The role, name and value above were read one after another; this second look shows that focus
  // is still on the same element after those reads.
  auto second = verify_focused_control(p, flags, *session.scope);
  if (!second || !same_focused(*second, *first)) return refusal("Focus changed before input", std::nullopt);
  if (auto ok = current_evidence(session, p.clock, flags); !ok) return refuse(ok.error());
  if (!dispatch) return kReady;
  if (request.operation == Operation::invoke) return ax_call_result(p.ax.perform(first->element, *request.action_name));

  const std::string text(request.value->get_string());
  const int error = p.ax.set(first->element, "AXValue", platform::AxValue{text});
  if (error != platform::ax_error::success) return ax_call_result(error);
  auto after = verify_focused_control(p, flags, *session.scope);
  // The text must come back exactly as written. A field that turns "a\nb" into "a b" has changed,
  // yet the answer is "uncertain", with "executed" true.
  const bool read_back = current_evidence(session, p.clock, flags) && after && same_focused(*after, *first) &&
                         control_role(p.ax, first->element) &&
                         string_attribute(p.ax, first->element, "AXValue", 4096) == text;
  if (read_back) return json::Object{{"executed", true}, {"verified", true}, {"text_readback_verified", true}};
  return json::Object{{"outcome", "uncertain"},
                      {"executed", true},
                      {"worker_quiescent", true},
                      {"code", "text_readback_unverified"},
                      {"error", "The control did not confirm the new value"}};
}

// There is no tolerance: a window that moved or grew by a fraction of a point counts as changed.
bool same_frame_exactly(const platform::RectF& a, const platform::RectF& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The window is frontmost, focused in its application and owned by the same process as observed.
bool window_is_active(platform::Platform& p, int pid, const AxRef& app, const ObservedWindow& w) {
  if (p.windows.frontmost_pid() != pid) return false;
  if (element_attribute(p.ax, app, "AXFocusedWindow") != w.element) return false;
  // The frontmost process is read again because it can change while the focused window is being
  // fetched.
  if (p.windows.frontmost_pid() != pid || pid <= 0) return false;
  auto lifetime = p.processes.start_time(pid);
  return lifetime && *lifetime == w.lifetime;
}

// Raises a window recorded in the session. The window server's record and the accessibility
// element are checked separately, and both must still agree with what was observed.
json::Object window_chain(platform::Platform& p, const Flags& flags, CaptureSession& session,
                          const capture_wire::OperationRequest& request, bool dispatch) {
  const auto refuse = [](std::string_view message) { return refusal(message, "macos_window_unavailable"); };
  const ObservedWindow* found = nullptr;
  for (const auto& w : session.observed_windows) {
    if (w.id == request.target) {
      found = &w;
      break;
    }
  }
  if (found == nullptr) return refuse("Use a current window with the published activate_window operation");
  // A copy, so the observed values stay fixed even if the session's list changes during the calls
  // below.
  const ObservedWindow w = *found;
  const int pid = w.record.owner_pid;
  if (!p.access.accessibility_trusted() || p.access.secure_input()) return refuse("Accessibility input is unavailable");
  if (auto ok = verify_scope(p.screen, flags, *session.scope); !ok) return refuse(ok.error().message);
  auto records = window_server_windows(p.windows);
  if (!records) return refuse(records.error().message);
  // Matches by owner and frame rather than by number, because the accessibility element is tied to
  // its record through these same values.
  const auto like = [&](const WindowServerWindow& r) {
    return r.shareable && r.layer == 0 && r.owner_pid == pid && same_frame_exactly(r.frame, w.record.frame);
  };
  const auto first = std::find_if(records->begin(), records->end(), like);
  // Two windows of one process with exactly the same frame could not be told apart, so a second
  // match refuses. The search from first + 1 runs only if there was a first match.
  const bool unique = first != records->end() && std::find_if(first + 1, records->end(), like) == records->end();
  const bool recorded_ok =
      w.record.shareable && w.record.layer == 0 && frame_contains(session.scope->bounds, w.record.frame);
  if (!unique || first->number != w.record.number || !recorded_ok) return refuse("The observed window changed");
  auto lifetime = p.processes.start_time(pid);
  if (!lifetime) return refuse(lifetime.error().message);
  const auto frame = element_frame(p.ax, w.element);
  if (*lifetime != w.lifetime || !frame || !same_frame_exactly(*frame, w.record.frame) ||
      boolean_attribute(p.ax, w.element, "AXMinimized") == true || !has_action(p.ax, w.element, "AXRaise")) {
    return refuse("The observed window changed");
  }
  const AxRef app = p.ax.application(pid);
  // Done on a preflight too, so a process for which the limit cannot be set is refused before a
  // raise is tried.
  if (p.ax.set_timeout(app, 0.06) != platform::ax_error::success) return refuse("Could not bound Accessibility calls");
  if (auto ok = current_evidence(session, p.clock, flags); !ok) return refuse(ok.error().message);
  if (!dispatch) return kReady;
  // Nothing needs doing here, so success is reported with "executed" false.
  if (window_is_active(p, pid, app, w)) {
    return json::Object{{"outcome", "succeeded"}, {"executed", false}, {"verified", true}, {"already_active", true}};
  }
  // Checked again because finding out whether the window is active took further calls.
  if (auto ok = current_evidence(session, p.clock, flags); !ok) return refuse(ok.error().message);
  if (p.ax.perform(w.element, "AXRaise") != platform::ax_error::success) {
    // "executed" is null, not false: an error from the call does not prove that the window stayed
    // where it was.
    return json::Object{{"outcome", "uncertain"}, {"executed", nullptr}, {"code", "macos_window_raise_unconfirmed"}};
  }
  // Bringing the whole application forward has no counterpart here beyond the raise itself.
  const bool active = window_is_active(p, pid, app, w);
  // The raise was accepted in both cases, so "executed" is true; "verified" says whether the
  // window was then found active.
  return json::Object{{"executed", true},
                      {"verified", active},
                      {"code", active ? json::Value() : json::Value("macos_window_activation_unconfirmed")}};
}

}  // namespace

// For invoke and set_selected a target found in the tree goes to the retained chain; otherwise the
// focused control must match. A set_value goes to the focused chain even if its target is in the
// tree.
json::Object perform_operation(platform::Platform& p, const Flags& flags, CaptureSession& session,
                               const capture_wire::OperationRequest& request, bool dispatch) {
  if (request.operation == Operation::invoke || request.operation == Operation::set_selected) {
    if (auto it = session.tree.targets.find(request.target); it != session.tree.targets.end()) {
      // Copied so that the chain, which gets the session as mutable, does not depend on the map
      // entry staying in place.
      const Target target = it->second;
      return retained_chain(p, flags, session, target, request, dispatch);
    }
  }
  if (request.operation == Operation::activate_window) return window_chain(p, flags, session, request, dispatch);
  return focused_chain(p, flags, session, request, dispatch);
}

}  // namespace kovra::capture_helper
