// The native methods: status at any time, a preview and a connect only while no run is active,
// and a disconnect that always wins over running tasks.

#include "kovra/runtime/transport/native_methods.hpp"

#include "kovra/runtime/computer/capture_grant.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

// Serves status, preview, connect and disconnect of the computer session, each refusing first when
// there is no session. Preview and connect check for active runs and then read the capability, so
// a disabled capability is reported only when no run is in the way. Connect leaves its
// cancellation token in the shared services, where disconnect finds it. Status and disconnect skip
// the capability check, so sharing can still be ended after the capability is turned off.
Error computer_missing() { return Error("computer_unavailable", "The computer session is not available"); }

// Reads the `computer` capability through the store's job runner.
async::Task<Result<bool>> computer_enabled(std::shared_ptr<services::RuntimeServices> services) {
  auto read = [](store::Store::Locked& store) -> Result<bool> { return store.state().capabilities.computer; };
  auto work = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(read));
  co_return co_await std::move(work);
}

// Forgets the pending connect's token when the connect ends, however it ends.
class PendingConnect {
 public:
  explicit PendingConnect(services::RuntimeServices& services) : services_(services) {}
  // Runs on every exit from the connect coroutine, errors included; a token left behind would make
  // each later connect answer permission_request_pending.
  ~PendingConnect() {
    std::lock_guard guard(services_.pending_connect_lock);
    services_.pending_connect.reset();
  }

 private:
  services::RuntimeServices& services_;
};

}  // namespace

async::Task<Result<json::Value>> native_status(Context context) {
  if (!context.services->computer) co_return computer_missing();
  co_return context.services->computer->status_now();
}

async::Task<Result<json::Value>> native_observe(Context context) {
  auto services = context.services;
  if (!services->computer) co_return computer_missing();
  if (!services::lock_service(services->run_control)) co_return rpc::service_error("native_preview_busy");
  auto enabled = co_await computer_enabled(services);
  if (!enabled) co_return std::move(enabled).error();
  if (!*enabled) co_return Error("capability_disabled", "This capability is disabled in Settings.");
  auto computer = services->computer;
  co_return co_await computer->preview(std::move(context.params));
}

async::Task<Result<json::Value>> native_connect(Context context) {
  auto services = context.services;
  if (!services->computer) co_return computer_missing();
  if (!services::lock_service(services->run_control)) co_return rpc::service_error("native_connect_busy");
  auto enabled = co_await computer_enabled(services);
  if (!enabled) co_return std::move(enabled).error();
  if (!*enabled) co_return rpc::service_error("computer_disabled");
  async::CancellationToken token;
  {
    // The block frees the mutex before the wait below; held across it, the mutex would block the
    // disconnect that needs it to cancel.
    std::lock_guard guard(services->pending_connect_lock);
    if (services->pending_connect) co_return rpc::service_error("permission_request_pending");
    services->pending_connect = token;
  }
  // Built only after this call has stored its own token, so a second connect refused above cannot
  // clear the token of the first.
  PendingConnect pending(*services);
  auto computer = services->computer;
  co_return co_await computer->connect(token);
}

async::Task<Result<json::Value>> native_disconnect(Context context) {
  auto services = context.services;
  if (!services->computer) co_return computer_missing();
  computer::capture_grant::revoke_runs(services->run_control.active_runs);
  {
    // With no connect pending there is nothing to cancel, and the disconnect goes on to end the
    // sharing.
    std::lock_guard guard(services->pending_connect_lock);
    if (services->pending_connect) services->pending_connect->cancel();
  }
  auto computer = services->computer;
  auto outcome = co_await computer->end_sharing();
  // The reset follows whatever outcome end_sharing gave, and the reply still carries that outcome.
  co_await computer->reset();
  co_return outcome;
}

}  // namespace kovra::runtime::transport::handlers
