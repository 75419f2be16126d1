#pragma once
// The start-up pass that brings the Studio registry, the skill registry and the folders under the
// Studios root back into agreement with the `studio_installs` rows after a crash, a kill or files
// changed behind the runtime's back. Three passes in order: skills (re-registered per install,
// withdrawn for installs that are gone), kept data (taken back by installs that should have it),
// folders (staging, stale packages, pruned releases, folders of installs without a row). It never
// deletes a row, and takes nothing out of `.kept` except what an installed Studio id owns or an
// uncommitted install had taken from it.
//
// `runtime.init` waits for it before any Studio request is admitted: store steps are jobs, file
// work runs on the blocking pool.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

struct StudioService;

// Success, or the failure that stopped it (the work done so far stays; the next start repeats).
async::Task<Result<void>> reconcile_installs(std::shared_ptr<StudioService> service,
                                             std::shared_ptr<services::RuntimeServices> services);

}  // namespace kovra::runtime::studios
