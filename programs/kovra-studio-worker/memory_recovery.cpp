// Compiled per variant: the allocator that takes the freed pages back is the sanitizer's in a
// sanitized build.

#include "memory_recovery.hpp"

#include <malloc.h>

#include "data_limit.hpp"
#include "malloc_budget.hpp"

#ifdef KOVRA_WORKER_UNDER_ASAN
extern "C" void __sanitizer_purge_allocator();
#endif

namespace kovra::studio_worker {
namespace {

// glibc's default thresholds, fixed: setting them is what stops their growth.
constexpr int kMmapThreshold = 128 * 1024;
constexpr int kTrimThreshold = 128 * 1024;

// What the engine needs below the data-size limit beside its heap's chunks: its nursery (16 MiB at
// most), compiled code and a collection's own blocks.
constexpr std::size_t kEngineRoom = std::size_t{32} << 20;

// What the allocator may map anew before the budget refuses again. The C library's reuses what it
// kept; the sanitizer's keeps a region per block size for good, so a core that next fills the
// budget with blocks of another size maps all of it again.
#ifdef KOVRA_WORKER_UNDER_ASAN
constexpr std::size_t kAllocatorRegrowth = kMallocBudget;
#else
constexpr std::size_t kAllocatorRegrowth = 0;
#endif

// The allocator keeps freed pages for reuse: a worker whose core once filled the budget would
// otherwise stay that large.
void return_free_pages() {
#ifdef KOVRA_WORKER_UNDER_ASAN
  // Its quarantine of freed blocks too.
  __sanitizer_purge_allocator();
#else
  ::malloc_trim(0);
#endif
}

constexpr bool has_room(std::size_t used, std::size_t cap) { return used <= cap / 4 * 3; }

bool has_data_room(std::size_t heap_cap) {
  const auto room = data_room();
  return !room || *room >= heap_cap + kEngineRoom + kAllocatorRegrowth;
}

}  // namespace

void configure_allocator() {
#ifndef KOVRA_WORKER_UNDER_ASAN
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  // One heap, the program's own, for every thread.
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

bool reclaim_memory(Engine& engine) {
  const HeapUse heap = engine.collect_everything();
  return_free_pages();
  return has_room(heap.used, heap.cap) && has_room(malloc_in_use(), kMallocBudget - kCollectionReserve) &&
         has_data_room(heap.cap);
}

}  // namespace kovra::studio_worker
