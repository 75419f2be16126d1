// The allocation functions of the worker executable (see malloc_budget.hpp). Definitions in the
// executable take the place of the C library's for every shared library, the engine included.
// A sanitized build cannot take these names from the address sanitizer, which must own every
// block: it links malloc_budget_asan.cpp instead.

#include "malloc_budget.hpp"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstring>

// The allocator underneath: the C library's own entry points, or the address sanitizer's in a
// sanitized build, so no lookup is needed before the first allocation.
#ifdef KOVRA_WORKER_UNDER_ASAN
extern "C" {
void* __interceptor_malloc(std::size_t);
void __interceptor_free(void*);
void* __interceptor_calloc(std::size_t, std::size_t);
void* __interceptor_realloc(void*, std::size_t);
void* __interceptor_memalign(std::size_t, std::size_t);
int __interceptor_posix_memalign(void**, std::size_t, std::size_t);
std::size_t __interceptor_malloc_usable_size(void*);
}
#define KOVRA_NEXT(name) __interceptor_##name
#else
extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}
#define KOVRA_NEXT(name) __libc_##name
#endif

namespace {

// Plain words under the compiler's atomic built-ins: the library's atomic and algorithm templates
// may be instrumented copies in a sanitized build, which must not run here (see CMakeLists.txt).
std::size_t in_use = 0;
std::uint64_t refusals = 0;
unsigned collecting = 0;  // collections under way (a minor one runs inside a major one)

std::size_t load_in_use() { return __atomic_load_n(&in_use, __ATOMIC_RELAXED); }
void count_refusal() { __atomic_fetch_add(&refusals, 1, __ATOMIC_RELAXED); }

// Blocks are counted from the program's first constructor on: the sanitizer cannot size the
// blocks it hands out while it is still starting.
bool counting = false;
__attribute__((constructor(101))) void start_counting() { counting = true; }

std::size_t usable(void* p) {
  if (!counting) return 0;
#ifdef KOVRA_WORKER_UNDER_ASAN
  return __interceptor_malloc_usable_size(p);
#else
  return ::malloc_usable_size(p);
#endif
}

void* next_posix_memalign(std::size_t alignment, std::size_t size) {
#ifdef KOVRA_WORKER_UNDER_ASAN
  void* p = nullptr;
  return __interceptor_posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
#else
  return __libc_memalign(alignment, size);
#endif
}

// Reserves `size` more bytes of the budget, or refuses.
bool reserve(std::size_t size) {
  using kovra::studio_worker::kCollectionReserve;
  using kovra::studio_worker::kMallocBudget;
  const std::size_t budget =
      __atomic_load_n(&collecting, __ATOMIC_RELAXED) > 0 ? kMallocBudget : kMallocBudget - kCollectionReserve;
  std::size_t now = load_in_use();
  do {
    std::size_t left = now < budget ? budget - now : 0;
    if (size > left) {
      count_refusal();
      errno = ENOMEM;
      return false;
    }
  } while (!__atomic_compare_exchange_n(&in_use, &now, now + size, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  return true;
}

// An allocation that alone would exhaust the budget.
std::nullptr_t refuse() {
  count_refusal();
  errno = ENOMEM;
  return nullptr;
}

void release(std::size_t size) {
  // A block counted before counting began (none, or a few) is freed here too: the count never goes
  // below zero.
  std::size_t now = load_in_use();
  while (!__atomic_compare_exchange_n(&in_use, &now, now > size ? now - size : 0, true, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
}

// Counts a new block at its real size; refuses (and frees) it when that passes the budget.
void* admit(void* p) {
  if (p == nullptr) return nullptr;
  if (reserve(usable(p))) return p;
  KOVRA_NEXT(free)(p);
  return nullptr;
}

}  // namespace

namespace kovra::studio_worker {

std::size_t malloc_in_use() { return load_in_use(); }
std::uint64_t malloc_refusals() { return __atomic_load_n(&refusals, __ATOMIC_RELAXED); }
void collection_began() { __atomic_fetch_add(&collecting, 1, __ATOMIC_RELAXED); }
void collection_ended() { __atomic_fetch_sub(&collecting, 1, __ATOMIC_RELAXED); }

}  // namespace kovra::studio_worker

extern "C" {

void* malloc(std::size_t size) {
  if (size >= kovra::studio_worker::kMallocBudget) return refuse();
  return admit(KOVRA_NEXT(malloc)(size));
}

void free(void* p) {
  if (p == nullptr) return;
  release(usable(p));
  KOVRA_NEXT(free)(p);
}

void* calloc(std::size_t count, std::size_t size) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total) || total >= kovra::studio_worker::kMallocBudget) return refuse();
  return admit(KOVRA_NEXT(calloc)(count, size));
}

void* realloc(void* p, std::size_t size) {
  if (p == nullptr) return malloc(size);
  if (size == 0) {
    free(p);
    return nullptr;
  }
  std::size_t old = usable(p);
  // The growth is reserved before the block moves, so a refusal leaves the old block as it was.
  std::size_t growth = size > old ? size - old : 0;
  if (growth > 0 && !reserve(growth)) return nullptr;
  void* moved = KOVRA_NEXT(realloc)(p, size);
  if (moved == nullptr) {
    release(growth);
    return nullptr;
  }
  // The allocator may round the new block up past the reserved growth: the count follows the block.
  __atomic_fetch_add(&in_use, usable(moved), __ATOMIC_RELAXED);
  release(old + growth);
  return moved;
}

void* memalign(std::size_t alignment, std::size_t size) {
  if (size >= kovra::studio_worker::kMallocBudget) return refuse();
  return admit(KOVRA_NEXT(memalign)(alignment, size));
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (size >= kovra::studio_worker::kMallocBudget) return refuse(), ENOMEM;
  void* p = admit(next_posix_memalign(alignment, size));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

}  // extern "C"
