#pragma once
// The events the Studio service publishes: no conversation and no run, written after the change
// they report was stored.

#include <memory>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::studios {

inline constexpr std::string_view kStudioChanged = "studio.changed";
inline constexpr std::string_view kStudioStateChanged = "studio.state.changed";
inline constexpr std::string_view kStudioSettingsChanged = "studio.settings.changed";
inline constexpr std::string_view kStudioCoreChanged = "studio.core.changed";

// Publishes one Studio event with `payload` (members in the order given) as a job of its own.
async::Task<void> publish_studio_event(std::shared_ptr<store::Jobs> jobs, std::string_view kind,
                                       json::Object payload);

}  // namespace kovra::runtime::studios
