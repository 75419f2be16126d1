// The claim on the device surfaces.

#include "kovra/runtime/run_host/surface_claim.hpp"

namespace kovra::runtime::run_host {

std::optional<tools::SurfaceOwner> SurfaceClaim::owner() const {
  std::lock_guard guard(owner_lock_);
  return owner_;
}

async::Task<void> SurfaceClaim::forget(std::string run_id) {
  // Without a computer session there is no observation to forget.
  if (!computer_) co_return;
  auto computer = computer_;
  std::optional<std::string> which = std::move(run_id);
  co_await computer->clear_observation(std::move(which));
}

async::Task<async::AsyncMutex::Guard> SurfaceClaim::claim(tools::SurfaceOwner claimant) {
  co_await lock_.lock();
  async::AsyncMutex::Guard held(&lock_);
  const std::optional<tools::SurfaceOwner> previous = owner();
  if (previous == claimant) co_return held;
  if (previous) co_await forget(previous->run_id);
  {
    std::lock_guard guard(owner_lock_);
    owner_ = std::move(claimant);
  }
  co_return held;
}

async::Task<void> SurfaceClaim::release(std::string run_id) {
  co_await lock_.lock();
  async::AsyncMutex::Guard held(&lock_);
  const std::optional<tools::SurfaceOwner> current = owner();
  if (!current || current->run_id != run_id) co_return;
  co_await forget(std::move(run_id));
  std::lock_guard guard(owner_lock_);
  owner_.reset();
}

async::Task<Result<void>> release_surfaces(std::shared_ptr<SurfaceClaim> surfaces, std::string run_id) {
  if (surfaces) co_await surfaces->release(std::move(run_id));
  co_return ok();
}

}  // namespace kovra::runtime::run_host
