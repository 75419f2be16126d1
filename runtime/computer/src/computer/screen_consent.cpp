// The person's consent to share the screen: one request at a time, bounded and cancellable.

#include "kovra/runtime/computer/screen_consent.hpp"

#include <atomic>

#include <boost/asio/this_coro.hpp>

#include "kovra/agent_core/coordinator.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/runtime/computer/accessibility_check.hpp"
#include "kovra/runtime/computer/device_capabilities.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/tools_computer/helper_locator.hpp"

namespace kovra::runtime::computer {
namespace {

using Services = std::shared_ptr<services::RuntimeServices>;

constexpr std::string_view kNoDesktop =
    "No desktop to share: no X display with XTest answers, or the capture helper is not installed";

// Holds the one pending request's token for as long as the request runs; `native.disconnect`
// cancels it there.
class PendingSlot {
 public:
  PendingSlot(services::RuntimeServices& services, async::CancellationToken token) : services_(services) {
    std::lock_guard guard(services_.pending_connect_lock);
    if (services_.pending_connect) return;
    services_.pending_connect = std::move(token);
    held_ = true;
  }
  ~PendingSlot() {
    if (!held_) return;
    std::lock_guard guard(services_.pending_connect_lock);
    services_.pending_connect.reset();
  }
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;
  bool held() const { return held_; }

 private:
  services::RuntimeServices& services_;
  bool held_ = false;
};

// Whether there is a desktop to share at all. Without one the setup cannot open, and no
// Accessibility setting the person could change would help: the consent fails as such a setup,
// before the accessibility check. The display is asked on the blocking pool.
async::Task<Result<void>> desktop_present(Services services) {
  // Awaited into a local: with the await in the condition, g++ 12 builds a frame that traps when
  // the blocking pool resumes it.
  const bool reachable = co_await async::run_blocking(services->blocking, tools_computer::desktop_reachable);
  if (reachable) co_return ok();
  logging::event(logging::Level::warn, json::Object{{"event", "desktop_unreachable"}, {"error", kNoDesktop}});
  co_return Error::coded("desktop_unreachable", kNoDesktop);
}

// The desktop, the accessibility check, then the helper's consent dialog, within the limit. A
// cancellation wins over the limit, the limit over the answer.
async::Task<Result<json::Value>> consent(Services services, async::CancellationToken cancel,
                                         async::CancellationToken abandon) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto clock = async::steady_clock(executor);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto limit = clock->schedule(async::after(clock->now(), kConsentWait), [timed_out, abandon] {
    timed_out->store(true);
    abandon.cancel();
  });
  Result<json::Value> outcome = json::Value();
  if (auto present = co_await desktop_present(services); !present) {
    outcome = std::move(present).error();
  } else if (auto trust = co_await check_trusted(services); !trust) {
    outcome = std::move(trust).error();
  } else if (outcome = co_await services->computer->connect(abandon); outcome && !is_connected(*outcome)) {
    outcome = Error::coded("screen_not_shared", "No screen is shared");
  }
  limit->cancel();
  if (cancel.is_cancelled()) co_return Error::coded(agent_core::coordinator::kCancelled);
  if (timed_out->load()) co_return consent_timeout();
  // Cancelled by neither the caller nor the limit: a disconnect ended the wait.
  if (abandon.is_cancelled()) co_return Error::coded(agent_core::coordinator::kCancelled);
  if (!outcome) co_return setup_failure(outcome.error());
  co_return outcome;
}

}  // namespace

bool is_connected(const json::Value& status) {
  const auto* fields = status.if_object();
  const auto* flag = fields != nullptr ? fields->if_contains("connected") : nullptr;
  return flag != nullptr && *flag == json::Value(true);
}

async::Task<Result<void>> check_trusted(Services services) {
  co_return co_await async::run_blocking(services->blocking, [] { return ensure_trusted(); });
}

async::Task<Result<bool>> computer_enabled(Services services) {
  auto read = [](store::Store::Locked& store) -> Result<bool> { return store.state().capabilities.computer; };
  co_return co_await store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
}

async::Task<Result<json::Value>> request_consent(Services services, async::CancellationToken cancel) {
  auto abandon = cancel.child();
  PendingSlot pending(*services, abandon);
  if (!pending.held()) co_return rpc::service_error("permission_request_pending");
  auto on = co_await computer_enabled(services);
  if (!on) co_return std::move(on).error();
  if (!*on) co_return Error::coded("capability_disabled", "This capability is disabled in Settings.");
  auto outcome = co_await consent(services, cancel, abandon);
  if (!outcome) (void)co_await services->computer->disconnect();
  co_await services->computer->reset();
  co_return outcome;
}

}  // namespace kovra::runtime::computer
