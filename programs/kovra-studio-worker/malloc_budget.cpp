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

// The allocator underneath: the C library's own entry points, so no lookup is needed before the
// first allocation.
extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}
#define KOVRA_NEXT(name) __libc_##name

namespace {

std::atomic<std::size_t> in_use{0};
std::atomic<std::uint64_t> refusals{0};

std::size_t usable(void* p) { return ::malloc_usable_size(p); }

void* next_posix_memalign(std::size_t alignment, std::size_t size) { return __libc_memalign(alignment, size); }

// Reserves `size` more bytes of the budget, or refuses.
bool reserve(std::size_t size) {
  std::size_t now = in_use.load(std::memory_order_relaxed);
  do {
    if (size > kovra::studio_worker::kMallocBudget - std::min(now, kovra::studio_worker::kMallocBudget)) {
      refusals.fetch_add(1, std::memory_order_relaxed);
      errno = ENOMEM;
      return false;
    }
  } while (!in_use.compare_exchange_weak(now, now + size, std::memory_order_relaxed));
  return true;
}

// An allocation that alone would exhaust the budget.
std::nullptr_t refuse() {
  refusals.fetch_add(1, std::memory_order_relaxed);
  errno = ENOMEM;
  return nullptr;
}

void release(std::size_t size) {
  // A block the C library made internally without these functions (none is known) is freed here
  // too: the count never goes below zero.
  std::size_t now = in_use.load(std::memory_order_relaxed);
  while (!in_use.compare_exchange_weak(now, now - std::min(now, size), std::memory_order_relaxed)) {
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

std::size_t malloc_in_use() { return in_use.load(std::memory_order_relaxed); }
std::uint64_t malloc_refusals() { return refusals.load(std::memory_order_relaxed); }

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
  in_use.fetch_add(usable(moved), std::memory_order_relaxed);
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
