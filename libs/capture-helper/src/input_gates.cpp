// Input gates.

#include "kovra/capture_helper/input_gates.hpp"

#include "kovra/capture_helper/failure.hpp"

namespace kovra::capture_helper {

// Decides whether events may be posted now, refusing first for missing event permission and then
// for active secure input; posting_gate puts the session's evidence check ahead of both.
Result<void> event_gate(platform::Platform& p) {
  if (!p.access.post_event_access()) {
    return rejected("macos_event_permission_missing", std::string(kEventPermissionText));
  }
  if (p.access.secure_input()) return plain_failure("Secure input is active");
  return {};
}

Result<void> posting_gate(platform::Platform& p, const Flags& flags, const CaptureSession& session) {
  KOVRA_TRY_VOID(current_evidence(session, p.clock, flags));
  return event_gate(p);
}

}  // namespace kovra::capture_helper
