#pragma once
// What follows an out-of-memory. Nothing collects the objects of the work that failed when it was
// the allocation budget that refused a block: the engine collects by its own heap's growth only.
// Its array buffers' blocks would then keep the budget full, and the next request's own
// allocations (its line, its reply) would fail too. So the worker collects everything at once and
// hands the freed pages back to the system, and a core whose live data still fills its memory is
// ended, so the runtime's next call starts a fresh one.

#include "engine.hpp"

namespace kovra::studio_worker {

// Sets the C library allocator up for a worker under a data-size limit, before the engine exists.
// The allocator raises its thresholds after each large block it frees (up to 32 MiB for a block of
// its own mapping, twice that before a heap's free top goes back to the system), and it gives a
// thread whose heap could not grow a heap of its own, whose mapping it keeps for good: a worker
// whose core once filled the budget would keep those pages, and the mappings would count against
// the limit until the engine's next heap chunk was refused (which it cannot survive).
void configure_allocator();

// Collects everything and returns the freed pages to the system. True when the core has room to
// go on: at most three quarters of the allocation budget and of the engine's heap still in use, and
// room below the data-size limit for the engine's whole heap and its own needs beside it (a
// mapping the kernel refuses the engine where it cannot fail crashes it).
bool reclaim_memory(Engine& engine);

}  // namespace kovra::studio_worker
