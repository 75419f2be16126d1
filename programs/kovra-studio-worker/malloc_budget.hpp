#pragma once
// The worker's memory budget. The engine's own limit covers only its garbage-collected heap: long
// strings and array buffers are malloc'd beside it. The worker executable therefore replaces the C
// library's allocation functions with ones that count every live byte of the process and refuse
// an allocation that would take the total past the budget, so such a value fails at once with
// the engine's catchable out-of-memory instead of growing the process without bound.

#include <cstddef>
#include <cstdint>

namespace kovra::studio_worker {

inline constexpr std::size_t kMallocBudget = 201326592;  // 192 MiB

// The part of the budget that only the engine's collections may take. A collection needs memory to
// free memory (a minor one moves its survivors' elements out of the nursery, 16 MiB at most, into
// blocks of their own), and the engine cannot fail there: it crashes. Everything else, the core's
// script and its host calls, stops short of it.
inline constexpr std::size_t kCollectionReserve = std::size_t{32} << 20;

// Bytes of heap the process holds now.
std::size_t malloc_in_use();
// How many allocations the budget has refused since the process started: a count that moved over
// an engine call says that an out-of-memory there came from the budget.
std::uint64_t malloc_refusals();

// Brackets one of the engine's collections, which may take the reserve meanwhile; brackets nest.
void collection_began();
void collection_ended();

}  // namespace kovra::studio_worker
