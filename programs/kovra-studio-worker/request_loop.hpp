#pragma once
// The serving loop: one JSON-RPC request per input line, answered strictly in order with one
// reply line each, until the input ends or the core is ended for want of memory.

#include "worker_state.hpp"

namespace kovra::studio_worker {

// Serves until the input ends or `state.ending` is set.
void serve(WorkerState& state);

}  // namespace kovra::studio_worker
