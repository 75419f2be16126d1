// Claiming a Studio core for a replacement.

#include "kovra/runtime/studios/core_replacement.hpp"

#include <mutex>
#include <utility>

#include "kovra/runtime/studios/core_usage.hpp"
#include "kovra/runtime/studios/restore_pause.hpp"
#include "kovra/runtime/studios/studio_service.hpp"

namespace kovra::runtime::studios {

using services::studio::Clock;

// The usage table's `replacing` count must already have been raised for this install, because
// release() lowers it once for each claim. `no_start` may be an empty guard, when the start lock
// was not taken here.
CoreReplacement::CoreReplacement(std::shared_ptr<StudioService> service, std::string install_id,
                                 async::AsyncMutex::Guard no_start)
    : service_(std::move(service)), install_id_(std::move(install_id)), no_start_(std::move(no_start)) {}

// Moving leaves `other.service_` null, which release() takes as nothing to do, so the count is
// lowered by the new owner alone.
CoreReplacement::CoreReplacement(CoreReplacement&& other) noexcept
    : service_(std::move(other.service_)),
      install_id_(std::move(other.install_id_)),
      no_start_(std::move(other.no_start_)) {}

CoreReplacement::~CoreReplacement() { release(); }

// Clearing service_ makes a second call return at once, so an early release followed by the
// destructor still lowers the count only once.
void CoreReplacement::release() {
  if (!service_) return;
  {
    auto& table = service_->core_usage;
    std::lock_guard guard(table.lock());
    auto& usage = table.at(install_id_, Clock::now());
    if (usage.replacing > 0) --usage.replacing;
  }
  service_.reset();
  no_start_.release();
}

async::Task<Result<CoreReplacement>> claim_core(std::shared_ptr<StudioService> service,
                                                std::shared_ptr<services::RuntimeServices> services,
                                                std::string install_id, std::optional<std::string> ignored,
                                                CoreStartLock start_lock) {
  async::AsyncMutex::Guard no_start;
  if (start_lock == CoreStartLock::taken_here) {
    auto holding = service->core_start_lock.hold();
    no_start = co_await std::move(holding);
  }
  {
    auto& table = service->core_usage;
    std::lock_guard guard(table.lock());
    auto& usage = table.at(install_id, Clock::now());
    // The check and the increment share one hold of the lock that enter_core_call() also takes. A
    // run's call is either counted first and refuses this claim, or comes later, sees `replacing`
    // above zero and is refused itself.
    if (usage.from_run > 0) co_return Error::coded("studio_in_use");
    ++usage.replacing;
  }
  // From here the claim owns the raised count, so the error return below lowers it again through
  // the destructor.
  CoreReplacement claim(service, install_id, std::move(no_start));
  // The count above sees only calls in progress; this also finds runs that were given the core's
  // tools and may call them later. A run of the `ignored` conversation does not block the claim.
  if (run_holds_core(*service, *services, install_id, ignored)) co_return Error::coded("studio_in_use");
  // The old core's failures are dropped, so the replacement does not inherit its back-off.
  service->core_restarts.forget(install_id);
  auto pausing = async::run_blocking(services->blocking, [] { pause_before_core_stop(); });
  co_await std::move(pausing);
  co_return std::move(claim);
}

}  // namespace kovra::runtime::studios
