#pragma once
// The conversation history index inside the state database: the schema step that creates it and
// the feeder thread that keeps it current. The runtime's journal is the `desktop` layout.

#include <memory>

#include "kovra/agent_history/worker.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/migrations.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store::history_index {

// The schema runner's hooks with the index's creation in step `history_index`.
migrations::Hooks schema_hooks();

// Starts the feeder. It holds the store weakly and only ever tries its mutex, so it neither keeps
// the store open nor makes a request wait for it.
Result<std::unique_ptr<agent_history::worker::IndexWorker>> start_feeder(const std::shared_ptr<Store>& store);

}  // namespace kovra::runtime::store::history_index
