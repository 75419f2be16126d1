#pragma once
// The three variables the worker reads (KOVRA_STUDIO_STORES, KOVRA_STUDIO_FOLDERS,
// KOVRA_STUDIO_CONNECTIONS) into its bindings. A variable that is missing or malformed counts as
// empty, silently: the core then simply sees no such stores, folders or connections.

#include "kovra/base/result.hpp"
#include "kovra/studio_worker_host/action_clock.hpp"
#include "kovra/studio_worker_host/core_bindings.hpp"

namespace kovra::studio_worker {

// Opens the stores in the variable's order; the first store that cannot be opened fails with its
// text ("Không mở được kho …").
Result<void> read_bindings(studio_worker_host::CoreBindings& bindings, const studio_worker_host::ActionClock* clock);

}  // namespace kovra::studio_worker
