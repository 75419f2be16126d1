#pragma once
// Saving a change of one installed Studio's settings, from the person (`studio.settings.set`,
// caller "user") or the agent's settings tool (caller "agent", values only). The install read, the
// check and the write are one store job, so two changes of one Studio never interleave and the
// later is checked against the earlier's result; `studio.settings.changed` leaves after that job,
// with the database free again.

#include <memory>
#include <optional>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/settings_store.hpp"

namespace kovra::runtime::studios {

inline constexpr std::string_view kSurfaceModeUnavailable = "studio_surface_mode_unavailable";

// {values: the effective values, desktop: the desktop settings}, or the first failure with nothing
// written. Values are checked before the desktop settings; given desktop settings replace the
// stored ones whole.
async::Task<Result<json::Value>> set_settings(std::shared_ptr<store::Jobs> jobs, std::string install_id,
                                              std::optional<json::Object> values,
                                              std::optional<studios::DesktopSettings> desktop,
                                              std::string caller);

}  // namespace kovra::runtime::studios
