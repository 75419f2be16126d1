#include "kovra/base/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kovra::heap {

bool configure(int arenas) {
#if defined(__GLIBC__)
  const bool capped = mallopt(M_ARENA_MAX, arenas) == 1;
  const bool mapped = mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes) == 1;
  const bool kept = mallopt(M_TRIM_THRESHOLD, kKeptTopBytes) == 1;
  return capped && mapped && kept;
#else
  (void)arenas;
  return true;
#endif
}

std::size_t held_free() {
#if defined(__GLIBC__)
  return mallinfo2().fordblks;
#else
  return 0;
#endif
}

void release_free() {
#if defined(__GLIBC__)
  // Answers only whether anything was given back.
  (void)malloc_trim(0);
#endif
}

}  // namespace kovra::heap
