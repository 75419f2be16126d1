// capabilities.save: what the person lets the agent use. Turning the computer or the browser off
// takes it back at once: runs lose the screen, the lent device-tool profile is gone (the save
// deleted it; the held one is dropped and what it lent is ended), the sharing ends and the browser
// disconnects. Turning either on again also ends the lending: the grant was made without it. The new flags are in force
// before any of that starts; a disconnect that fails is reported and owed, and the next save tries it again.

#include "kovra/runtime/computer/computer_use.hpp"
#include "kovra/runtime/device_tools/device_cleanup.hpp"
#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/runtime/services/capabilities.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

using ServicesPtr = std::shared_ptr<services::RuntimeServices>;

// The devices to disconnect: those the save turned off, and those an earlier save turned off
// without managing to.
struct Teardown {
  bool computer = false;
  bool browser = false;
};

Teardown owed_by(services::RuntimeServices& services, const services::CapabilityChange& change) {
  std::lock_guard guard(services.owed_teardown.lock);
  auto& owed = services.owed_teardown;
  return {!change.after.computer && (change.before.computer || owed.computer),
          !change.after.browser && (change.before.browser || owed.browser)};
}

void settle_owed(services::RuntimeServices& services, const services::CapabilityChange& change,
                 std::optional<bool> computer_failed, std::optional<bool> browser_failed) {
  std::lock_guard guard(services.owed_teardown.lock);
  auto& owed = services.owed_teardown;
  // A device turned on again owes nothing: it may stay connected.
  if (change.after.computer) owed.computer = false;
  if (change.after.browser) owed.browser = false;
  if (computer_failed) owed.computer = *computer_failed;
  if (browser_failed) owed.browser = *browser_failed;
}

async::Task<Result<json::Value>> disconnect_browser(ServicesPtr services) {
  std::string method = "disconnect";
  json::Value params = json::Object();
  std::optional<std::string> no_conversation;
  auto asking = services::browser::handle(std::move(services), std::move(method), std::move(params),
                                          std::move(no_conversation));
  co_return co_await std::move(asking);
}

// The held device-tool profile is dropped and what it lent ends; the error when that fails.
async::Task<std::optional<Error>> reset_lending(ServicesPtr services,
                                                std::shared_ptr<device_tools::DeviceToolsState> lent) {
  if (!lent) co_return std::nullopt;
  auto resetting = device_tools::reset_binding({std::move(services), std::move(lent)});
  auto reset = co_await std::move(resetting);
  if (!reset) co_return std::move(reset).error();
  co_return std::nullopt;
}

async::Task<Result<void>> tear_down(ServicesPtr services, std::shared_ptr<device_tools::DeviceToolsState> lent,
                                    services::CapabilityChange change) {
  const Teardown due = owed_by(*services, change);
  if (due.computer) computer::interrupt_computer_use(*services);
  std::optional<Error> failure;
  // A reset that fails is the save's failure, yet the devices turned off are still disconnected.
  if (change.devices_changed()) {
    auto resetting = reset_lending(services, std::move(lent));
    if (auto reset = co_await std::move(resetting)) failure.emplace(std::move(*reset));
  }
  if (change.devices_changed() && !failure) {
    auto publishing = store::publish_event(services::store_jobs(*services), "device.profile.revoked", "", "",
                                           json::Value(json::Object()));
    co_await std::move(publishing);
  }
  std::optional<bool> computer_failed;
  std::optional<bool> browser_failed;
  if (due.computer) {
    auto disconnected = co_await computer::disconnect_computer(services);
    computer_failed = !disconnected;
    if (!disconnected && !failure) failure.emplace(std::move(disconnected).error());
  }
  if (due.browser) {
    auto disconnected = co_await disconnect_browser(services);
    browser_failed = !disconnected;
    if (!disconnected && !failure) failure.emplace(std::move(disconnected).error());
  }
  settle_owed(*services, change, computer_failed, browser_failed);
  if (failure) co_return std::move(*failure);
  co_return Result<void>{};
}

}  // namespace

async::Task<Result<json::Value>> capabilities_save(Context context) {
  auto wanted = services::read_capabilities(context.params);
  if (!wanted) co_return wanted.error();
  auto save = [services = context.services, record = *wanted](store::Store::Locked& store) {
    return services::save_capabilities(store, *services, record);
  };
  auto work = store::run_job(services::store_jobs(*context.services), store::JobKind::plain, std::move(save));
  auto saved = co_await std::move(work);
  if (!saved) co_return saved.error();
  auto tearing = tear_down(context.services, context.subsystems->device_tools, *saved);
  if (auto torn = co_await std::move(tearing); !torn) co_return std::move(torn).error();
  co_return json::Value(services::capabilities_value(saved->after));
}

}  // namespace kovra::runtime::transport::handlers
