// The native methods: status at any time, a preview and a connect only while no run is active,
// and a disconnect that always wins over running tasks.

#include "kovra/runtime/transport/native_methods.hpp"

#include "kovra/runtime/computer/computer_use.hpp"
#include "kovra/runtime/computer/device_capabilities.hpp"
#include "kovra/runtime/computer/screen_consent.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/tools_computer/helper_locator.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

constexpr std::string_view kComputerMissing = "The computer session is not available";

// The display is asked on the blocking pool: a machine without one has no screen to show, and the
// person is told that rather than sent to a permission they cannot grant.
async::Task<bool> desktop_answers(async::Executor blocking) {
  co_return co_await async::run_blocking(std::move(blocking), tools_computer::desktop_reachable);
}

}  // namespace

async::Task<Result<json::Value>> native_status(Context context) {
  if (!context.services->computer) co_return Error::coded("computer_unavailable", kComputerMissing);
  co_return context.services->computer->status_now();
}

async::Task<Result<json::Value>> native_observe(Context context) {
  auto services = context.services;
  if (!services->computer) co_return Error::coded("computer_unavailable", kComputerMissing);
  if (!services::lock_service(services->run_control)) co_return rpc::service_error("native_preview_busy");
  auto enabled = co_await computer::computer_enabled(services);
  if (!enabled) co_return std::move(enabled).error();
  if (!*enabled) co_return Error::coded("capability_disabled", "This capability is disabled in Settings.");
  if (!co_await desktop_answers(services->blocking)) co_return computer::desktop_unsupported();
  auto computer = services->computer;
  co_return co_await computer->preview(std::move(context.params));
}

async::Task<Result<json::Value>> native_connect(Context context) {
  auto services = context.services;
  if (!services->computer) co_return Error::coded("computer_unavailable", kComputerMissing);
  if (!services::lock_service(services->run_control)) co_return rpc::service_error("native_connect_busy");
  auto enabled = co_await computer::computer_enabled(services);
  if (!enabled) co_return std::move(enabled).error();
  if (!*enabled) co_return rpc::service_error("computer_disabled");
  co_return co_await computer::request_consent(services, async::CancellationToken());
}

async::Task<Result<json::Value>> native_disconnect(Context context) {
  auto services = context.services;
  if (!services->computer) co_return Error::coded("computer_unavailable", kComputerMissing);
  computer::interrupt_computer_use(*services);
  co_return co_await computer::disconnect_computer(services);
}

}  // namespace kovra::runtime::transport::handlers
