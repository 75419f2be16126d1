// The budget's counters without the budget: a build that measures what the budget costs links
// this in place of malloc_budget.cpp and keeps the C library's allocation functions.

#include "malloc_budget.hpp"

namespace kovra::studio_worker {

std::size_t malloc_in_use() { return 0; }
std::uint64_t malloc_refusals() { return 0; }
void collection_began() {}
void collection_ended() {}

}  // namespace kovra::studio_worker
