#pragma once
// How long writes of deferred jobs (`store_jobs.hpp`) wait for a job to share their commit before a
// flush on the pool commits them.

#include <chrono>

namespace kovra::runtime::store {

std::chrono::milliseconds deferred_flush_delay() noexcept;
// For tests whose steps cannot follow one another within the delay on a loaded machine.
void set_deferred_flush_delay(std::chrono::milliseconds delay) noexcept;

}  // namespace kovra::runtime::store
