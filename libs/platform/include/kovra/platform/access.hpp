#pragma once
// Whether the helper may read other applications' accessibility trees and post input events.
// On X11 there is no per-application consent: access is granted when the facility answers (the
// accessibility bus, the XTest extension) and missing otherwise.

namespace kovra::platform {

class Access {
 public:
  virtual ~Access() = default;
  virtual bool accessibility_trusted() = 0;
  virtual bool post_event_access() = 0;
  // A system-wide secure text input mode; X11 has none, so the Linux back end answers false.
  virtual bool secure_input() = 0;
};

}  // namespace kovra::platform
