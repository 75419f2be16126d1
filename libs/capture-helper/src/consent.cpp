// The consent dialog and the scope entries it makes.

#include "kovra/capture_helper/consent.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kovra/capture_helper/failure.hpp"

namespace kovra::capture_helper {
namespace {

// Asks the person which displays to share and turns the answer into scopes that can be checked
// again later. select starts watching for display changes, makes sure of capture access, discovers
// the displays, runs the alert and builds one Scope for each ticked display. All scopes of one
// selection share a Topology, and the display_reconfigured flag set by the monitor makes
// scope_for_display and verify_scope refuse from then on. Waiting is cut into short slices so that
// the request channel is polled in between.
constexpr auto kConsentSlice = std::chrono::milliseconds(25);
constexpr auto kDiscoveryWait = std::chrono::seconds(4);
constexpr int kShareResponse = 1000;

// A request arriving, or the runtime closing the pipe, while the person is asked ends the attempt;
// the request is dropped unanswered.
Result<void> check_channel(RequestChannel& channel) {
  auto polled = channel.poll();
  if (std::holds_alternative<ChannelEmpty>(polled)) return {};
  return plain_failure("Capture request closed");
}

// The comparison is exact, and a NaN on either side is a mismatch even against another NaN.
bool same_bounds(const platform::RectF& a, const platform::RectF& b) {
  const double av[] = {a.x, a.y, a.width, a.height};
  const double bv[] = {b.x, b.y, b.width, b.height};
  for (int i = 0; i < 4; ++i) {
    if (std::isnan(av[i]) || std::isnan(bv[i]) || av[i] != bv[i]) return false;
  }
  return true;
}

// Casting an out-of-range double to an integer is undefined, so the limits are tested first. 1e12
// gives 2147483647, NaN gives 0 and 1440.9 is cut to 1440.
std::int32_t saturating_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::string whole(double v) { return std::to_string(static_cast<long long>(v)); }

Result<std::vector<platform::Display>> discover(platform::Platform& platform, RequestChannel& channel) {
  // The outer optional is empty until the callback runs; the inner one is empty when it ran
  // without a list. Shared ownership lets a callback that comes after the timeout still write to
  // valid memory.
  auto answer = std::make_shared<std::optional<std::optional<std::vector<platform::Display>>>>();
  platform.capture.shareable_displays([answer](std::optional<std::vector<platform::Display>> displays) {
    *answer = std::move(displays);
  });
  const auto deadline = platform.clock.now() + kDiscoveryWait;
  while (!answer->has_value()) {
    // The deadline is tested once per slice, so the wait can run over by about one slice.
    if (platform.clock.now() >= deadline) return plain_failure("Timed out discovering shareable displays");
    KOVRA_TRY_VOID(check_channel(channel));
    // Pumping the run loop gives pending work a chance to run between checks; a plain sleep could
    // keep the answer from arriving.
    platform.run_loop.pump(kConsentSlice);
  }
  if (!answer->value()) return plain_failure("macOS did not provide shareable displays");
  auto displays = std::move(*answer->value());
  if (displays.empty()) return plain_failure("No shareable displays");
  return displays;
}

platform::Alert consent_alert(const std::vector<platform::Display>& displays, std::optional<std::uint32_t> main) {
  platform::Alert alert;
  alert.message = "Share screen with Kovra";
  alert.informative = "Select the screens Kovra can view and control.";
  alert.buttons = {"Share", "Cancel"};
  for (std::size_t k = 0; k < displays.size(); ++k) {
    const auto& d = displays[k];
    std::string title =
        "Display " + std::to_string(k + 1) + " · " + whole(d.bounds.width) + " × " + whole(d.bounds.height);
    if (main && d.id == *main) title += " (primary)";
    alert.checkbox_titles.push_back(std::move(title));
    // Only the first entry starts ticked, which is the main display once select has moved it to
    // the front.
    alert.states.push_back(k == 0);
  }
  // With a single display no checkboxes are shown, and its preset tick stands for it.
  alert.show_checkboxes = displays.size() >= 2;
  return alert;
}

}  // namespace

std::shared_ptr<Scope> scope_for_display(platform::Screen& screen, const Flags& flags, std::uint32_t display_id,
                                         std::shared_ptr<Topology> topology) {
  if (flags.display_reconfigured.load()) return nullptr;
  auto display = screen.find(display_id);
  // A display without a uuid is refused, because verify_scope could not tell it from another
  // display that took over its id.
  if (!display || display->uuid.empty()) return nullptr;
  return std::make_shared<Scope>(Scope{display->uuid, std::move(topology), display->bounds, display_id});
}

Result<void> verify_scope(platform::Screen& screen, const Flags& flags, const Scope& scope) {
  const auto changed = [] { return rejected("macos_scope_changed", "The shared display changed. Select it again."); };
  if (flags.display_reconfigured.load()) return changed();
  auto display = screen.find(scope.display_id);
  // The id alone is not enough: the same id with other bounds or another uuid is a change.
  if (!display || !same_bounds(display->bounds, scope.bounds) || display->uuid != scope.uuid) return changed();
  return {};
}

Result<std::vector<std::shared_ptr<Scope>>> select(platform::Platform& platform, Flags& flags,
                                                   RequestChannel& channel) {
  // Cleared before monitoring starts, so a change reported once the monitor runs is not wiped out.
  flags.display_reconfigured = false;
  // The monitor callback keeps this pointer, so flags must stay alive for as long as monitoring
  // goes on.
  Flags* watched = &flags;
  if (!platform.screen.monitor([watched] { watched->display_reconfigured = true; })) {
    platform.screen.stop_monitoring();
    return plain_failure("Could not monitor display configuration");
  }
  auto topology = std::make_shared<Topology>(platform.screen);

  // The request is made only when the preflight check finds no access.
  if (!platform.capture.preflight_access() && !platform.capture.request_access()) {
    return Error::coded(kPermissionMissing, kPermissionMissingText);
  }
  KOVRA_TRY(auto displays, discover(platform, channel));
  const auto main = platform.screen.main_display();
  // Moves the main display to the front and keeps the others in their order: 5, 7, 2 with main 2
  // becomes 2, 5, 7. With no main display the order stays.
  std::stable_partition(displays.begin(), displays.end(),
                        [&](const platform::Display& d) { return main && d.id == *main; });

  platform::Alert alert = consent_alert(displays, main);
  while (true) {
    KOVRA_TRY_VOID(check_channel(channel));
    platform.run_loop.pump(kConsentSlice);
    const auto answer = platform.capture.run_alert(alert);
    if (answer.failure) return plain_failure(*answer.failure);
    if (answer.failure) return plain_failure(*answer.failure);
    if (answer.response != kShareResponse) {
      return Error::coded(kConsentCancelled, kConsentCancelledText);
    }
    // Keeps the ticks for the next round of the dialog. The resize makes the later index by
    // display valid when the answer has fewer entries, with the missing ones unticked.
    alert.states = answer.states;
    alert.states.resize(displays.size(), false);
    // Sharing with nothing ticked shows the dialog again instead of returning an empty selection.
    if (std::none_of(alert.states.begin(), alert.states.end(), [](bool b) { return b; })) continue;
    KOVRA_TRY_VOID(check_channel(channel));
    platform.run_loop.pump(kConsentSlice);
    std::vector<std::shared_ptr<Scope>> entries;
    for (std::size_t k = 0; k < displays.size(); ++k) {
      if (!alert.states[k]) continue;
      auto entry = scope_for_display(platform.screen, flags, displays[k].id, topology);
      // One changed display fails the whole selection, so the person never gets fewer screens than
      // were ticked.
      if (!entry) return plain_failure("A selected display changed. Open the picker again.");
      KOVRA_TRY_VOID(verify_scope(platform.screen, flags, *entry));
      entries.push_back(std::move(entry));
    }
    return entries;
  }
}

// Anything other than a cancelled consent or a missing permission, including a timeout, falls
// under the general answer.
std::string classify_setup_failure(const Error& failure) {
  if (failure.code == kConsentCancelled) return "consent_cancelled";
  if (failure.code == kPermissionMissing) return "screen_recording_permission_missing";
  return "capture_unavailable";
}

json::Array display_list(const std::vector<std::shared_ptr<Scope>>& entries) {
  json::Array out;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const auto& b = entries[k]->bounds;
    // Numbers count the shared entries, not the picker's rows: sharing rows 1 and 3 gives Display
    // 1 and Display 2.
    out.push_back(json::Object{{"name", "Display " + std::to_string(k + 1)},
                               {"origin", json::Array{saturating_i32(b.x), saturating_i32(b.y)}},
                               {"width", saturating_i32(b.width)},
                               {"height", saturating_i32(b.height)}});
  }
  return out;
}

}  // namespace kovra::capture_helper
