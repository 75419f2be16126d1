#pragma once
// Accessibility evidence for S, W, T and R: the verified foreground window, the windows of the
// shared display, the focused control, a page of the window's tree or the re-verified retained
// controls, and a second look at the focus before anything is handed out.

#include <optional>
#include <string>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/capture_helper/capture_session.hpp"
#include "kovra/platform/platform.hpp"

namespace kovra::capture_helper {

inline constexpr std::size_t kMaxReferences = 8;

// The windows of the shared display a semantic observation lists; replaces the session's
// observed windows.
json::Array list_windows(platform::Platform& p, CaptureSession& session,
                         const std::optional<std::pair<WindowIdentity, std::string>>& focused);

struct ObserveRequest {
  bool semantic = false;
  std::optional<std::string> cursor;
  std::vector<std::string> references;
};

Result<json::Object> observe_accessibility(platform::Platform& p, const Flags& flags, CaptureSession& session,
                                           const ObserveRequest& request);

}  // namespace kovra::capture_helper
