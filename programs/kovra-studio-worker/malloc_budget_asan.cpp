// The memory limit in a sanitized build. The address sanitizer owns the allocation functions
// there, so the budget of malloc_budget.cpp cannot wrap them; the sanitizer's own allocator is
// told instead to refuse (rather than abort on) any single block larger than the budget, which
// keeps a huge string or array buffer failing with the engine's catchable out-of-memory.

#include "malloc_budget.hpp"

extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

namespace kovra::studio_worker {

std::size_t malloc_in_use() { return 0; }
std::uint64_t malloc_refusals() { return 0; }

}  // namespace kovra::studio_worker
