// Verified focus.

#include "kovra/capture_helper/focus.hpp"

#include "kovra/capture_helper/failure.hpp"
#include "kovra/capture_helper/window_server.hpp"

namespace kovra::capture_helper {

// Finds the foreground window and its focused control, and accepts them only when repeated
// readings agree. verify_focused_window checks permission, secure input and scope, reads the
// window, then reads scope, focus, frontmost process and start time again before returning an
// identity. verify_focused_control calls it before and after looking up the control, because focus
// can move between any two calls. control_role is a separate step that refuses private controls.
Result<WindowIdentity> verify_focused_window(platform::Platform& p, const Flags& flags, const Scope& scope) {
  if (!p.access.accessibility_trusted()) {
    return rejected("macos_accessibility_permission_missing",
                    "Enable Kovra Capture in System Settings → Privacy & Security → Accessibility");
  }
  if (p.access.secure_input()) return rejected("macos_secure_input", "Secure input is active");
  KOVRA_TRY_VOID(verify_scope(p.screen, flags, scope));
  const auto pid = p.windows.frontmost_pid();
  if (!pid || *pid <= 0) return rejected("macos_focused_application_unavailable", "No foreground application");
  const AxRef app = p.ax.application(*pid);
  // A slow application could otherwise hold up the calls that follow, so failing to set the 0.15
  // second limit ends the lookup.
  if (p.ax.set_timeout(app, 0.15) != platform::ax_error::success) {
    return plain_failure("Could not bound Accessibility calls");
  }
  const auto window = element_attribute(p.ax, app, "AXFocusedWindow");
  if (!window) {
    return rejected("macos_focused_window_unavailable", "The foreground application did not expose a focused window");
  }
  // The start time tells this process from a later one that was given the same pid.
  KOVRA_TRY(const auto lifetime, p.processes.start_time(*pid));
  const auto frame = element_frame(p.ax, *window);
  if (!frame) return plain_failure("No focused window bounds");
  // An unreadable AXMinimized passes, but an unreadable pid does not, since an empty optional
  // differs from every pid.
  if (!frame_contains(scope.bounds, *frame) || boolean_attribute(p.ax, *window, "AXMinimized") == true ||
      element_pid(p.ax, *window) != *pid) {
    return rejected("macos_focused_window_scope_unverified",
                    "The focused window could not be verified inside the shared display");
  }
  KOVRA_TRY_VOID(verify_scope(p.screen, flags, scope));
  const auto again = element_attribute(p.ax, app, "AXFocusedWindow");
  // Compares with the first readings, so a switch to another window or application during the
  // lookup is caught.
  if (!again || *again != *window || p.windows.frontmost_pid() != pid) {
    return plain_failure("Window focus changed during Accessibility lookup");
  }
  KOVRA_TRY(const auto lifetime_again, p.processes.start_time(*pid));
  if (lifetime_again != lifetime) return plain_failure("Window focus changed during Accessibility lookup");
  return WindowIdentity{app, *window, lifetime, *frame, *pid};
}

// Takes an already verified window and does not verify it again. The control must lie within the
// window's frame, name that window as its AXWindow and have the same pid; a missing AXWindow
// fails, with no walk up the parents as in belongs_to_window.
Result<FocusedElement> focused_control_in_window(platform::Platform& p, const WindowIdentity& window) {
  const auto element = element_attribute(p.ax, window.application, "AXFocusedUIElement");
  if (!element) return plain_failure("No focused control");
  const auto frame = element_frame(p.ax, *element);
  if (!frame) return plain_failure("No focused control bounds");
  const auto owner = element_attribute(p.ax, *element, "AXWindow");
  if (!frame_contains(window.frame, *frame) || !owner || *owner != window.window ||
      element_pid(p.ax, *element) != window.pid) {
    return plain_failure("Focused control is not in its verified window");
  }
  return FocusedElement{window, *element};
}

Result<FocusedElement> verify_focused_control(platform::Platform& p, const Flags& flags, const Scope& scope) {
  KOVRA_TRY(const auto first, verify_focused_window(p, flags, scope));
  KOVRA_TRY(auto focused, focused_control_in_window(p, first));
  KOVRA_TRY(const auto second, verify_focused_window(p, flags, scope));
  // Also fails when the window moved or was resized in between, because the identity includes its
  // frame.
  if (!same_window_identity(first, second)) return plain_failure("Focus changed during Accessibility lookup");
  // The window can stay the same while focus moves to another control inside it, so the control is
  // read again last.
  const auto again = element_attribute(p.ax, first.application, "AXFocusedUIElement");
  if (!again || *again != focused.element) return plain_failure("Focus changed during Accessibility lookup");
  return focused;
}

Result<std::string> control_role(Accessibility& ax, const AxRef& element) {
  const auto role = string_attribute(ax, element, "AXRole", 64);
  if (!role) return plain_failure("Control has no AX role");
  const auto subrole = string_attribute(ax, element, "AXSubrole", 64);
  // Both names are tested because a secure field may have an ordinary role and show its nature
  // only in the subrole. A missing subrole is accepted.
  if (is_private_role(*role) || (subrole && is_private_role(*subrole))) return plain_failure("Private control");
  return *role;
}

}  // namespace kovra::capture_helper
