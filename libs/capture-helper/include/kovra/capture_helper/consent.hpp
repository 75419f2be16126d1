#pragma once
// Screen-sharing consent: the person picks the displays to share in a dialog with one check box
// per display; each shared display becomes a scope entry that pins which physical display it is,
// checked again before every frame, walk and input. Display changes are watched from the consent
// on, for as long as any entry lives.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/capture_helper/flags.hpp"
#include "kovra/capture_helper/request_channel.hpp"
#include "kovra/platform/platform.hpp"

namespace kovra::capture_helper {

// Ends the display monitoring of one consent attempt when its last entry goes.
class Topology {
 public:
  explicit Topology(platform::Screen& screen) : screen_(screen) {}
  ~Topology() { screen_.stop_monitoring(); }
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

 private:
  platform::Screen& screen_;
};

struct Scope {
  std::string uuid;
  std::shared_ptr<Topology> topology;
  platform::RectF bounds;
  std::uint32_t display_id = 0;
};

inline constexpr std::string_view kConsentCancelledText = "The user cancelled screen sharing";
inline constexpr std::string_view kPermissionMissingText =
    "Allow this application in Privacy & Security → Screen Recording, then reopen it if macOS asks";

// The entry of an active display, or none when it cannot be identified now.
std::shared_ptr<Scope> scope_for_display(platform::Screen& screen, const Flags& flags, std::uint32_t display_id,
                                         std::shared_ptr<Topology> topology);

// Nothing while the shared display is the same one, else the "macos_scope_changed" refusal.
Result<void> verify_scope(platform::Screen& screen, const Flags& flags, const Scope& scope);

// Asks the person; the entries in the order they chose, never empty on success.
Result<std::vector<std::shared_ptr<Scope>>> select(platform::Platform& platform, Flags& flags,
                                                   RequestChannel& channel);

// "consent_cancelled", "screen_recording_permission_missing" or "capture_unavailable".
std::string classify_setup_failure(const Error& failure);

// The "displays" of the connect reply.
json::Array display_list(const std::vector<std::shared_ptr<Scope>>& entries);

}  // namespace kovra::capture_helper
