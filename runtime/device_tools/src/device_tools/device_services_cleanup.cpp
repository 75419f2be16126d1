// The device services' clean-up: what a run (or everything) leaves in the browser worker, the
// browser extension link and the shared screen. It holds the device resources it touches, so it
// waits behind any call that uses them, and later calls wait for it.

#include <vector>

#include "kovra/runtime/computer/capture_grant.hpp"
#include "kovra/runtime/device_tools/device_cleanup.hpp"
#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/runtime/services/device_resources.hpp"
#include "kovra/tools_browser/browser_worker.hpp"

namespace kovra::runtime::device_tools {
namespace {

using services::AdmissionKey;
using Decision = computer::capture_grant::Decision;

std::string owner_text(const std::optional<std::string>& run_id) { return "cleanup:" + run_id.value_or("all"); }

// Whether a run other than `run_id` keeps the screen or may still use the browser worker: every
// active run shares the one worker, so one run's clean-up never ends another's browser session.
bool others_active(services::ActiveRuns& runs, const std::string& run_id) {
  if (computer::capture_grant::use_of(runs, run_id).others) return true;
  std::lock_guard guard(runs.lock);
  for (const auto& [id, entry] : runs.runs) {
    if (id != run_id) return true;
  }
  return false;
}

// What the clean-up holds. Where other runs go on, the browser is theirs too, and the display is
// held only to give back a screen this run's release ends.
std::vector<AdmissionKey> keys_for(bool scoped, bool others, Decision decision) {
  const AdmissionKey browser = AdmissionKey::browser(std::string(services::kDedicatedProfile));
  if (!scoped || !others) return {AdmissionKey::display(), browser};
  if (decision == Decision::release) return {AdmissionKey::display()};
  return {};
}

// Every key of `keys` for `owner`, waiting for whoever holds one now; the limit of the caller
// bounds the wait.
async::Task<Result<std::shared_ptr<services::DeviceResources::Claim>>> hold(
    std::shared_ptr<services::DeviceResources> devices, std::string owner, std::vector<AdmissionKey> keys) {
  if (keys.empty() || !devices) co_return std::shared_ptr<services::DeviceResources::Claim>();
  co_return co_await services::wait_for_device(std::move(devices), async::CancellationToken(), std::move(owner),
                                               std::move(keys));
}

async::Task<Result<void>> stop_browser_worker(std::shared_ptr<services::browser::BrowserService> browser) {
  auto guard = co_await browser->worker_lock.hold();
  if (!browser->worker) co_return ok();
  auto worker = browser->worker;
  auto stopped = co_await worker->shutdown();
  if (!stopped) co_return stopped;
  (void)services::browser::keep_worker(*browser, nullptr);
  co_return ok();
}

async::Task<Result<void>> close_browser(std::shared_ptr<services::browser::BrowserService> browser) {
  if (!browser) co_return ok();
  auto stopped = co_await stop_browser_worker(browser);
  if (!stopped) co_return stopped;
  if (browser->extension) co_await browser->extension->close();
  co_return ok();
}

async::Task<Result<void>> give_screen_back(std::shared_ptr<services::RuntimeServices> services,
                                           std::optional<std::string> run_id) {
  if (!services->computer) co_return ok();
  if (run_id) co_return co_await computer::capture_grant::release_run(std::move(services), std::move(*run_id));
  auto computer = services->computer;
  (void)co_await computer->release(std::nullopt);
  co_return ok();
}

}  // namespace

async::Task<Result<void>> cleanup(OperationContext context, std::optional<std::string> run_id) {
  auto services = context.services;
  bool others = false;
  Decision decision = Decision::none;
  if (run_id) {
    others = others_active(services->run_control.active_runs, *run_id);
    if (services->computer) {
      auto decided = co_await computer::capture_grant::decide(services, *run_id);
      if (!decided) co_return std::move(decided).error();
      decision = *decided;
    }
  }
  auto holding = hold(services->hosting->devices, owner_text(run_id), keys_for(run_id.has_value(), others, decision));
  auto claim = co_await std::move(holding);
  if (!claim) co_return std::move(claim).error();
  if (!others) {
    auto closed = co_await close_browser(services->browser);
    if (!closed) co_return closed;
  }
  co_return co_await give_screen_back(std::move(services), std::move(run_id));
}

}  // namespace kovra::runtime::device_tools
