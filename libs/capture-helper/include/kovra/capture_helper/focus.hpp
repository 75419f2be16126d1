#pragma once
// Which window and control have the keyboard focus, verified: every decisive read is done twice
// around the others, so a change while the check runs is reported as a change, never used.

#include "kovra/base/result.hpp"
#include "kovra/capture_helper/ax_readers.hpp"
#include "kovra/capture_helper/consent.hpp"
#include "kovra/capture_helper/flags.hpp"
#include "kovra/platform/platform.hpp"

namespace kovra::capture_helper {

struct FocusedElement {
  WindowIdentity window;
  AxRef element;
};

Result<WindowIdentity> verify_focused_window(platform::Platform& p, const Flags& flags, const Scope& scope);
Result<FocusedElement> focused_control_in_window(platform::Platform& p, const WindowIdentity& window);
Result<FocusedElement> verify_focused_control(platform::Platform& p, const Flags& flags, const Scope& scope);
// The role of a control that may be shown: present, and neither it nor its subrole private.
Result<std::string> control_role(Accessibility& ax, const AxRef& element);

}  // namespace kovra::capture_helper
