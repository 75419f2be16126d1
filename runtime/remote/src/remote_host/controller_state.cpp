// The shared resource flight's outcome.

#include "kovra/runtime/remote_host/controller_state.hpp"

#include <utility>

namespace kovra::runtime::remote_host {

// Keeps one flight's outcome behind a lock, so filling and reading may overlap; a later fill
// replaces the earlier one, and readers get a copy.
void ResourceFlight::fill(Outcome outcome) {
  std::lock_guard guard(lock_);
  outcome_ = std::move(outcome);
}

std::optional<ResourceFlight::Outcome> ResourceFlight::outcome() const {
  std::lock_guard guard(lock_);
  return outcome_;
}

}  // namespace kovra::runtime::remote_host
