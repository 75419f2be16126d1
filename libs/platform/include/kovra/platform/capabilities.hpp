#pragma once
// What a back end can do that the helper's rules count on. A facility a back end lacks is reported
// here and through the helper's own result shapes (a refusal, a missing permission, a fallback
// path), never as a success.

namespace kovra::platform {

struct Capabilities {
  bool display_server = false;        // a display the helper can capture and act on (no Wayland-only session)
  bool system_picker = false;         // a system content-sharing picker
  bool permission_prompts = false;    // per-application consent the system asks the person for
  bool secure_input = false;          // a system-wide secure text input mode that can be read
  bool per_process_input = false;     // input posted to one process rather than the whole session
  bool non_unit_scale = false;        // displays whose points are not single pixels
  bool operator==(const Capabilities&) const = default;
};

}  // namespace kovra::platform
