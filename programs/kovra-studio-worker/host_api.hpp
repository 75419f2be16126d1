#pragma once
// The host object `__kovraHost`: the four native functions the prelude reaches the outside world
// through (sql, folder, keys, request), each taking and answering JSON texts.

#include <vector>

#include "engine.hpp"
#include "worker_state.hpp"

namespace kovra::studio_worker {

inline constexpr std::string_view kHostObjectName = "__kovraHost";

std::vector<HostMember> host_members(WorkerState& state);

}  // namespace kovra::studio_worker
