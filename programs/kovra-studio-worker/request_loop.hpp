#pragma once
// The serving loop: one JSON-RPC request per input line, answered strictly in order with one
// reply line each, until the input ends.

#include <optional>
#include <string_view>

#include "kovra/base/json.hpp"
#include "worker_state.hpp"

namespace kovra::studio_worker {

// The reply to one input line; none for a line that is dropped (not a JSON object, or without
// `id` or `method`).
std::optional<json::Object> reply_to(WorkerState& state, std::string_view line);

// Serves until the input ends.
void serve(WorkerState& state);

}  // namespace kovra::studio_worker
