#pragma once
// The background task that stops Studio cores nobody uses: every tick it takes the connected
// Studio cores from the MCP catalog and, under the core start lock, disconnects each one with no
// call under way, no open page and no use for the idle limit, announcing `studio.core.changed`
// {id, running:false, reason:"idle"}. It holds only weak handles between ticks, so it never keeps
// the runtime's services alive and ends at the first tick after they are gone.

#include <chrono>
#include <memory>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/services/studio_idle_reaper.hpp"

namespace kovra::runtime::studios {

struct StudioService;

struct ReaperTiming {
  async::Duration tick = services::studio::kReaperTick;
  async::Duration idle = services::studio::kIdleLimit;

  // The product's timing; a test build also reads KOVRA_TEST_STUDIO_IDLE ("tick_ms=N,idle_ms=N").
  static ReaperTiming from_environment();
};

// One pass over the connected cores.
async::Task<void> reap_idle_cores(std::shared_ptr<StudioService> service,
                                  std::shared_ptr<services::RuntimeServices> services, async::Duration idle);

// The task's loop: the first tick at once, then one per `tick`; a tick that comes late delays the
// next one instead of firing twice.
async::Task<void> run_idle_reaper(std::weak_ptr<services::RuntimeServices> services,
                                  std::weak_ptr<StudioService> service, std::shared_ptr<const async::Clock> clock,
                                  ReaperTiming timing);

}  // namespace kovra::runtime::studios
