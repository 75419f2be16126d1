// The windows a semantic observation lists: on screen, shareable, inside the shared display and
// matched one to one with an accessibility window of their application.

#include <map>

#include "kovra/capture_helper/observe.hpp"
#include "kovra/capture_helper/window_server.hpp"
#include "kovra/tools_common/process.hpp"

namespace kovra::capture_helper {
namespace {

// Lists the windows of a semantic observation by pairing window server records with accessibility
// windows that have exactly the same frame. Records are filtered to the shared display, each
// owning application is read once, and a pair is accepted only if it is unambiguous on both sides.
// Windows that can be raised are stored in the session, which lets the next listing reuse their
// ids. Time and candidate limits cut the listing short, and what was found by then is returned.
constexpr auto kListingTime = std::chrono::milliseconds(240);
constexpr std::size_t kMaxCandidates = 24;
constexpr std::size_t kMaxAppWindows = 32;

struct AppWindows {
  bool usable = false;
  std::uint64_t lifetime = 0;
  std::vector<AxRef> windows;
};

// Returns with `usable` false on any failure. The caller caches that too, so an application that
// fails is not asked again in the same listing.
AppWindows read_app_windows(platform::Platform& p, int pid) {
  AppWindows out;
  if (pid <= 0) return out;
  const AxRef app = p.ax.application(pid);
  // The timeout is set before other calls to the application, so that a slow one cannot use up the
  // listing's time.
  if (p.ax.set_timeout(app, 0.06) != platform::ax_error::success) return out;
  auto lifetime = p.processes.start_time(pid);
  if (!lifetime) return out;
  auto windows = copy_attribute(p.ax, app, "AXWindows");
  if (!windows || windows->as<platform::AxArray>() == nullptr) return out;
  const auto& items = *windows->as<platform::AxArray>();
  for (std::size_t i = 0; i < items.size() && i < kMaxAppWindows; ++i) {
    if (const auto* ref = items[i].as<AxRef>()) out.windows.push_back(*ref);
  }
  out.usable = true;
  out.lifetime = *lifetime;
  return out;
}

bool candidate_like(const WindowServerWindow& w, const platform::RectF& scope) {
  return w.shareable && w.layer == 0 && frame_contains(scope, w.frame);
}

// Exact comparison is intended: a near match could pair a record with the wrong window.
bool same_frame(const platform::RectF& a, const platform::RectF& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

json::Array list_windows(platform::Platform& p, CaptureSession& session,
                         const std::optional<std::pair<WindowIdentity, std::string>>& focused) {
  // The old list is taken out for matching ids and the session's list emptied, so an early return
  // leaves no observed windows from before.
  std::vector<ObservedWindow> old = std::move(session.observed_windows);
  session.observed_windows.clear();
  const auto deadline = p.clock.now() + kListingTime;
  json::Array out;
  auto records = window_server_windows(p.windows);
  if (!records) return out;
  const auto& scope = session.scope->bounds;
  std::map<int, AppWindows> apps;
  std::size_t examined = 0;
  for (const auto& record : *records) {
    if (!candidate_like(record, scope) || record.frame.width <= 0 || record.frame.height <= 0) continue;
    // Counts candidates examined, not windows listed: the 25th stops the loop even if earlier ones
    // were skipped.
    if (examined++ == kMaxCandidates) break;
    if (p.clock.now() > deadline) break;
    // The record counts itself, so 1 means unique. With two windows of one process at the same
    // frame, geometry cannot tell which is which, and both are skipped.
    std::size_t twins = 0;
    for (const auto& other : *records) {
      if (candidate_like(other, scope) && other.owner_pid == record.owner_pid &&
          same_frame(other.frame, record.frame)) {
        ++twins;
      }
    }
    if (twins != 1) continue;
    auto app = apps.find(record.owner_pid);
    if (app == apps.end()) app = apps.emplace(record.owner_pid, read_app_windows(p, record.owner_pid)).first;
    if (!app->second.usable) continue;
    std::optional<AxRef> match;
    int matches = 0;
    for (const auto& w : app->second.windows) {
      if (p.clock.now() > deadline) break;
      auto frame = element_frame(p.ax, w);
      if (frame && same_frame(*frame, record.frame)) {
        match = w;
        ++matches;
      }
    }
    // The scan above may have stopped early, and a single match from a partial scan would not
    // prove that it is the only one.
    if (p.clock.now() > deadline) break;
    if (matches != 1) continue;
    if (boolean_attribute(p.ax, *match, "AXMinimized") == true) continue;

    std::string id;
    // Stays null when no focused window is known, so "not active" is told apart from "unknown".
    json::Value active;
    if (focused && focused->first.window == *match) {
      id = focused->second;
      active = true;
    } else {
      for (const auto& o : old) {
        // The id is reused only if window number, process lifetime and element all agree, so a
        // recycled number or pid does not inherit it.
        if (o.record.number == record.number && o.lifetime == app->second.lifetime && o.element == *match) id = o.id;
      }
      if (id.empty()) id = tools_common::id();
      if (focused) active = false;
    }
    const bool raise = has_action(p.ax, *match, "AXRaise");
    json::Array operations;
    if (raise) operations.push_back("activate_window");
    out.push_back(json::Object{{"application", std::to_string(record.owner_pid)},
                               {"window", id},
                               {"window_lifetime", app->second.lifetime},
                               {"active", active},
                               {"name", string_attribute(p.ax, *match, "AXTitle", 256).value_or("")},
                               {"visibility", "onscreen_may_be_occluded"},
                               {"window_operations", std::move(operations)}});
    // Only windows that can be raised are remembered; another one gets a new id at each listing
    // unless it is the focused window.
    if (raise) session.observed_windows.push_back(ObservedWindow{id, record, *match, app->second.lifetime});
  }
  return out;
}

}  // namespace kovra::capture_helper
