// The bound on requests awaiting their replies.

#include "kovra/runtime/rpc/in_flight.hpp"

namespace kovra::runtime::rpc {

// Counts admitted requests and their bytes, and gives both back when a ticket is released. Waiters
// for room or for idleness share one condition, which `end` signals after each return.
InFlightTicket& InFlightTicket::operator=(InFlightTicket&& other) noexcept {
  if (this == &other) return *this;
  // The ticket's old share is returned before it takes over the other's.
  release();
  owner_ = std::move(other.owner_);
  bytes_ = other.bytes_;
  return *this;
}

void InFlightTicket::release() {
  if (!owner_) return;
  // Emptying `owner_` first makes a second release do nothing, so no share is returned twice.
  auto owner = std::move(owner_);
  owner->end(bytes_);
}

void InFlight::wait_for_room() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return !full(); });
}

InFlightTicket InFlight::admit(std::size_t bytes) {
  {
    std::lock_guard guard(lock_);
    ++requests_;
    bytes_ += bytes;
  }
  return InFlightTicket(shared_from_this(), bytes);
}

bool InFlight::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, limit, [&] { return requests_ == 0; });
}

std::size_t InFlight::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

void InFlight::end(std::size_t bytes) {
  {
    std::lock_guard guard(lock_);
    --requests_;
    bytes_ -= bytes;
  }
  changed_.notify_all();
}

}  // namespace kovra::runtime::rpc
