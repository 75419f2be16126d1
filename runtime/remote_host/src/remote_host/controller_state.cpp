// The shared resource flight's outcome and the transfer permits.

#include "kovra/runtime/remote_host/controller_state.hpp"

#include <utility>

namespace kovra::runtime::remote_host {

void ResourceFlight::fill(Outcome outcome) {
  auto filled = std::make_shared<const Outcome>(std::move(outcome));
  std::lock_guard guard(lock_);
  outcome_ = std::move(filled);
}

std::shared_ptr<const ResourceFlight::Outcome> ResourceFlight::outcome() const {
  std::lock_guard guard(lock_);
  return outcome_;
}

async::Task<void> TransferPermits::acquire() {
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (free_ > 0) {
        --free_;
        co_return;
      }
    }
    // A release between the check and this wait leaves its wake-up stored, so none is lost.
    co_await released_.wait();
  }
}

void TransferPermits::release() {
  {
    std::lock_guard guard(lock_);
    ++free_;
  }
  released_.notify();
}

}  // namespace kovra::runtime::remote_host
