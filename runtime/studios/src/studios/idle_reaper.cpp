// The Studio core idle reaper task.

#include "kovra/runtime/studios/idle_reaper.hpp"

#include <cstdlib>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/studios/studio_events.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/runtime/studios/studio_skills.hpp"

namespace kovra::runtime::studios {
namespace {

namespace usage = services::studio;

#ifdef KOVRA_STUDIO_TEST_TIMING
// "name=N" inside the setting, or none.
std::optional<long long> setting_ms(std::string_view text, std::string_view name) {
  const std::string key = std::string(name) + "=";
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  // For "tick_ms=50,idle_ms=200" and tick_ms, the key is 8 long at 0 and the comma is at 10, so 10
  // - 0 - 8 = 2 characters give "50". For idle_ms no comma follows; the count stays huge and
  // substr cuts it at the end of the text, giving "200".
  const std::string digits(text.substr(at + key.size(), text.find(',', at) - at - key.size()));
  char* end = nullptr;
  const long long value = std::strtoll(digits.c_str(), &end, 10);
  // No digits, zero and negative numbers all count as no setting, so the default timing stays.
  // Text after the digits is ignored: "50x" reads as 50.
  if (end == digits.c_str() || value <= 0) return std::nullopt;
  return value;
}
#endif

// The time is read anew for each core, so minutes of use are judged at the moment of the decision
// and not at the start of the pass.
bool idle_now(StudioService& service, const std::string& install_id, async::Duration idle) {
  auto& table = service.core_usage;
  const auto now = usage::Clock::now();
  std::lock_guard guard(table.lock());
  return usage::is_idle(table.at(install_id, now), now, std::chrono::duration_cast<usage::Clock::duration>(idle));
}

}  // namespace

// Starts from the defaults of ReaperTiming. The environment is consulted only in builds with the
// test timing switch, and tick and idle can be overridden separately.
ReaperTiming ReaperTiming::from_environment() {
  ReaperTiming timing;
#ifdef KOVRA_STUDIO_TEST_TIMING
  if (const char* text = std::getenv("KOVRA_TEST_STUDIO_IDLE")) {
    if (auto tick = setting_ms(text, "tick_ms")) timing.tick = std::chrono::milliseconds(*tick);
    if (auto idle = setting_ms(text, "idle_ms")) timing.idle = std::chrono::milliseconds(*idle);
  }
#endif
  return timing;
}

async::Task<void> reap_idle_cores(std::shared_ptr<StudioService> service,
                                  std::shared_ptr<services::RuntimeServices> services, async::Duration idle) {
  // Query children are ended first because they do not depend on the MCP service, which may be
  // absent.
  service->query_children.end_idle(kQueryChildIdle);
  if (!service->mcp) co_return;
  auto& mcp = *service->mcp;
  json::Value listing;
  {
    // The guard covers the listing alone, so it is gone before the coroutine can suspend on the
    // start lock.
    std::lock_guard guard(mcp.catalog_lock);
    listing = mcp.catalog.list();
  }
  const auto cores = usage::connected_cores(listing);
  // Starting and stopping cores take this lock before the catalog's, never the other way round.
  auto holding = service->core_start_lock.hold();
  // held lives to the end of the pass, so no core that starts under this lock can do so between
  // the idle check and the disconnect.
  auto held = co_await std::move(holding);
  for (const auto& install_id : cores) {
    // The listing predates the wait for the start lock, and a core may have been used since.
    // Idleness is therefore checked here, with the lock already held.
    if (!idle_now(*service, install_id, idle)) continue;
    {
      std::lock_guard guard(mcp.catalog_lock);
      mcp.catalog.disconnect_now(studio_skill_source(install_id));
    }
    auto publishing =
        publish_studio_event(services::store_jobs(*services), kStudioCoreChanged, usage::stopped_event(install_id));
    co_await std::move(publishing);
  }
}

async::Task<void> run_idle_reaper(std::weak_ptr<services::RuntimeServices> services,
                                  std::weak_ptr<StudioService> service, std::shared_ptr<const async::Clock> clock,
                                  ReaperTiming timing) {
  // The end of input cancels the services' shutdown token; the program waits for every task, so
  // the wait between passes must end with it rather than run out its interval.
  async::CancellationToken stop;
  {
    // The strong pointer is dropped once the token is taken. Holding it through the loop would
    // keep the services alive for as long as the reaper sleeps.
    auto held_services = services.lock();
    if (!held_services) co_return;
    stop = held_services->shutdown.child();
  }
  // The first deadline is the present, so the first pass runs without waiting a tick.
  auto due = clock->now();
  for (;;) {
    auto sleeping = async::sleep_until(clock, due, stop);
    if (!co_await std::move(sleeping)) co_return;
    {
      // Strong pointers are taken for one pass only. If either owner has gone, the task ends.
      auto held_services = services.lock();
      auto held_service = service.lock();
      if (!held_services || !held_service) co_return;
      auto passing = reap_idle_cores(std::move(held_service), std::move(held_services), timing.idle);
      co_await std::move(passing);
    }
    const auto now = clock->now();
    // Deadlines follow the previous deadline, not the end of the pass, so the rhythm does not
    // drift. With a tick of 10, a pass due at 100 and done at 103 is followed by one at 110; if it
    // ends at 125, 110 has passed and the next is due at 135, with no burst of missed passes.
    due = async::after(due, timing.tick);
    if (due < now) due = async::after(now, timing.tick);
  }
}

}  // namespace kovra::runtime::studios
