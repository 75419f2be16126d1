#pragma once
// The kernel's own bound on the worker's memory. The engine's heap cap and the allocation budget
// each stop the roads they see; whatever they miss (a mapping the engine makes for itself, memory
// a library maps directly) still grows the process's data size, which the kernel then refuses to
// grow past this limit, whatever took the road.

#include <cstddef>
#include <optional>

#include "kovra/base/result.hpp"

namespace kovra::studio_worker {

// All that a core's own data may take: the engine's heap and the allocation budget together.
inline constexpr std::size_t kCoreDataBytes = std::size_t{256} << 20;

// The engine's share beside the core's data: its nursery, its compiled code, heap chunks kept for
// reuse and the allocator's own slack.
inline constexpr std::size_t kEngineOwnBytes = std::size_t{64} << 20;

// Sets the process's data-size limit to what it holds now plus the core's data and the engine's
// share. Called once the engine and its threads exist, so what they hold already is the worker's
// fixed part.
Result<void> limit_data_size();

// How far the process's data size is below that limit now; none without a limit, or when the
// size cannot be read.
std::optional<std::size_t> data_room();

}  // namespace kovra::studio_worker
