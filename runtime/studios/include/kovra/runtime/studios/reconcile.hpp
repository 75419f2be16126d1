#pragma once
// The start-up pass that brings the Studio registry, the skill registry and the folders under the
// Studios root back into agreement with the `studio_installs` rows after a crash, a kill or files
// changed behind the runtime's back. Three passes in order: skills (re-registered per install,
// withdrawn for installs that are gone), kept data (taken back by installs that should have it),
// folders (staging, stale packages, pruned releases, folders of installs without a row). It never
// deletes a row, and takes nothing out of `.kept` except what an installed Studio id owns or an
// uncommitted install had taken from it.
//
// Runs on the start-up thread before any Studio request is admitted: store steps are jobs waited
// for, file work runs in place.

#include <memory>

#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::studios {

struct StudioService;

// Success, or the failure that stopped it (the work done so far stays; the next start repeats).
Result<void> reconcile_installs(const StudioService& service, const std::shared_ptr<store::Jobs>& jobs);

}  // namespace kovra::runtime::studios
