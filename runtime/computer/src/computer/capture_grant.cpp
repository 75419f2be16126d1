// The release half of the screen grant: decisions at the end of runs and after forgotten approvals.

#include "kovra/runtime/computer/capture_grant.hpp"

#include <boost/asio/this_coro.hpp>

#include "kovra/base/async/clock.hpp"
#include "kovra/runtime/services/device_resources.hpp"
#include "kovra/runtime/services/run_hosting.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/approvals.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::computer::capture_grant {
namespace {

// Whether an approval for an app is remembered; origins do not count.
async::Task<Result<bool>> has_remembered(std::shared_ptr<services::RuntimeServices> services) {
  // Runs inside the store job, with the store locked; one app entry is enough to answer.
  auto read = [](store::Store::Locked& store) -> Result<bool> {
    KOVRA_TRY(const auto entries, store::approvals::remembered(store));
    for (const auto& entry : entries) {
      if (entry.target.kind == protocol::TargetKind::app) return true;
    }
    return false;
  };
  co_return co_await store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
}

async::Task<Result<bool>> keep_grant(std::shared_ptr<services::RuntimeServices> services) {
  if (!kKeepWhenRemembered) co_return false;
  co_return co_await has_remembered(std::move(services));
}

// The display for `owner`, waiting for whoever holds it now. Nothing cancels the wait: the bound
// of the clean-up around it does.
async::Task<std::shared_ptr<services::DeviceResources::Claim>> hold_display(
    std::shared_ptr<services::DeviceResources> devices, std::string owner) {
  const std::vector<services::AdmissionKey> keys{services::AdmissionKey::display()};
  for (;;) {
    // Listening starts before the attempt, so that a display given up between a failed attempt and
    // the wait still wakes this loop.
    auto listener = devices->listen();
    auto attempt = devices->try_claim(owner, keys);
    if (attempt.claim) co_return attempt.claim;
    co_await listener.wait();
  }
}

// `work` within kCleanupLimit; past it the work is left to end on its own.
async::Task<Result<void>> bounded(std::shared_ptr<const async::Clock> clock, async::Task<Result<void>> work) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // The work runs as its own task, so this coroutine can answer at the limit while the work is
  // still going.
  auto running = async::spawn(executor, std::move(work));
  {
    async::detail::SleepSource limit(*clock, async::after(clock->now(), kCleanupLimit));
    async::detail::Wait wait;
    wait.arm(running.source());
    wait.arm(limit);
    co_await wait.fired();
  }
  // Either source may have ended the wait, so the task itself is asked. With the limit of 8
  // seconds, work that needs 3 returns its own result, and work that needs 10 is reported as
  // unconfirmed.
  if (!running.finished()) co_return Error::coded(kUnconfirmedCode, kUnconfirmed);
  auto joined = co_await running.join();
  // A task that ended without a result says nothing about the device, so it is reported like a
  // time-out.
  if (!joined.ok()) co_return Error::coded(kUnconfirmedCode, kUnconfirmed);
  co_return std::move(joined).value();
}

async::Task<Result<void>> cleanup_now(std::shared_ptr<services::RuntimeServices> services, std::string run_id,
                                      std::shared_ptr<services::DeviceResources> devices) {
  // This first decision only tells whether the display is needed: a run that releases nothing does
  // not queue behind another holder. It does not carry over to release_run, which decides afresh.
  auto decided = co_await decide(services, run_id);
  if (!decided) co_return std::move(decided).error();
  std::shared_ptr<services::DeviceResources::Claim> claim;
  if (*decided == Decision::release) claim = co_await hold_display(devices, "cleanup:" + run_id);
  // Decided again with the display held: a run that took the screen up meanwhile keeps it.
  co_return co_await release_run(std::move(services), std::move(run_id));
}

async::Task<Result<void>> cleanup_approvals(std::shared_ptr<services::RuntimeServices> services,
                                            std::shared_ptr<services::DeviceResources> devices) {
  // The claim is a local, so the display stays held until both the release and the reset are done.
  auto claim = co_await hold_display(std::move(devices), "cleanup:approvals");
  auto computer = services->computer;
  (void)co_await computer->release(std::nullopt);
  co_await computer->reset();
  co_return Result<void>{};
}

}  // namespace

// The caller's own token counts even when cancelled, another run's only while it is live. With A
// live and B cancelled, B sees held and others both true, while A sees held true and others false.
Use use_of(services::ActiveRuns& runs, std::string_view run_id) {
  Use use;
  std::lock_guard guard(runs.lock);
  for (const auto& [id, entry] : runs.runs) {
    if (!entry.computer) continue;
    if (id == run_id) {
      use.held = true;
    } else if (!entry.computer->is_cancelled()) {
      use.others = true;
    }
  }
  return use;
}

// A token that is already there is returned unchanged, even a cancelled one. That is how a run
// that lost the computer stays without it when a new sharing starts; callers must therefore check
// the returned token for cancellation.
std::optional<async::CancellationToken> mark_use(services::ActiveRuns& runs, std::string_view run_id,
                                                 const async::CancellationToken& sharing) {
  std::lock_guard guard(runs.lock);
  auto found = runs.runs.find(std::string(run_id));
  if (found == runs.runs.end()) return std::nullopt;
  // A child, so that taking the screen back from one run never ends the sharing itself.
  if (!found->second.computer) found->second.computer = sharing.child();
  return found->second.computer;
}

void revoke_runs(services::ActiveRuns& runs) {
  std::lock_guard guard(runs.lock);
  for (auto& [id, entry] : runs.runs) {
    // A run without a token gets one just to have it cancelled. mark_use then finds it and does
    // not attach the run to a later sharing.
    if (!entry.computer) entry.computer = async::CancellationToken();
    entry.computer->cancel();
  }
}

// The cheap checks come first: a run that neither holds a token nor owns the current observation
// has nothing to give back, and another live user settles it as keep. Only then is the store read
// for remembered approvals, and a failed read is returned as an error instead of a guess.
async::Task<Result<Decision>> decide(std::shared_ptr<services::RuntimeServices> services, std::string run_id) {
  const auto use = use_of(services->run_control.active_runs, run_id);
  if (!use.held) {
    auto computer = services->computer;
    if (!computer || !co_await computer->owns_observation(run_id)) co_return Decision::none;
  }
  if (use.others) co_return Decision::keep;
  auto keep = co_await keep_grant(std::move(services));
  if (!keep) co_return std::move(keep).error();
  co_return *keep ? Decision::keep : Decision::release;
}

async::Task<Result<void>> release_run(std::shared_ptr<services::RuntimeServices> services, std::string run_id) {
  auto decided = co_await decide(services, run_id);
  if (!decided) co_return std::move(decided).error();
  auto computer = services->computer;
  // The sharing goes on for others, so only what this run saw is dropped.
  if (*decided == Decision::keep) co_await computer->clear_observation(run_id);
  if (*decided == Decision::release) (void)co_await computer->release(std::nullopt);
  co_return Result<void>{};
}

async::Task<Result<void>> cleanup(std::shared_ptr<services::RuntimeServices> services, std::string run_id) {
  // Without a computer session there is nothing to give back, and the run's end succeeds at once.
  if (!services->computer) co_return Result<void>{};
  auto shared = services->hosting;
  co_return co_await bounded(shared->clock, cleanup_now(services, std::move(run_id), shared->devices));
}

async::Task<Result<void>> after_forget(std::shared_ptr<services::RuntimeServices> services, bool had_app_approval) {
  if (!had_app_approval || !services->computer) co_return Result<void>{};
  // Read after the change, so one app approval that is left is enough to keep the grant.
  auto still = co_await has_remembered(services);
  if (!still) co_return std::move(still).error();
  if (*still || !kKeepWhenRemembered) co_return Result<void>{};
  {
    auto& runs = services->run_control.active_runs;
    std::lock_guard guard(runs.lock);
    for (auto& [id, entry] : runs.runs) {
      // Unlike revoke_runs, this leaves runs without a token alone: they never used the computer
      // and may still ask for it later.
      if (entry.computer) entry.computer->cancel();
    }
  }
  auto shared = services->hosting;
  co_return co_await bounded(shared->clock, cleanup_approvals(services, shared->devices));
}

}  // namespace kovra::runtime::computer::capture_grant
