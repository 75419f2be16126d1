// The desktop's browser methods: connect (switching the mode), disconnect and a preview observe.
// None of them runs while a run is in progress: a run may be using the browser.

#include "kovra/runtime/protocol/browser_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

namespace service = services::browser;

constexpr std::string_view kRefused = "browser_refused";

// A request of the service with no conversation; its arguments are named values, never
// temporaries of the awaiting expression (g++ 12 frees those twice).
async::Task<Result<json::Value>> ask(std::shared_ptr<services::RuntimeServices> services, std::string method,
                                     json::Value params) {
  std::optional<std::string> no_conversation;
  auto asking = service::handle(std::move(services), std::move(method), std::move(params), std::move(no_conversation));
  co_return co_await std::move(asking);
}

}  // namespace

async::Task<Result<json::Value>> browser_connect(Context context) {
  auto services = context.services;
  if (!services::lock_service(services->run_control)) {
    co_return Error::coded(kRefused, service::text::kStopBeforeConnect);
  }
  auto enabled = co_await service::browser_enabled(services);
  if (!enabled) co_return std::move(enabled).error();
  if (!*enabled) co_return Error::coded(kRefused, service::text::kBrowserOff);
  auto params = rpc::read_params<protocol::BrowserConnectParams>(context.params);
  if (!params) co_return std::move(params).error();
  const std::string mode(protocol::kBrowserModeNames[static_cast<std::size_t>(params->mode)]);
  const std::string channel(protocol::kBrowserChannelNames[static_cast<std::size_t>(params->channel)]);
  auto& browser = *services->browser;
  if (mode == "pane" && !browser.pane) co_return rpc::service_error("browser_pane_unsupported");
  std::string disconnect = "disconnect";
  json::Value empty = json::Object();
  auto disconnected = co_await ask(services, std::move(disconnect), std::move(empty));
  if (!disconnected) co_return std::move(disconnected).error();
  service::clear_pages(browser);
  service::set_mode(browser, mode);
  json::Object connect;
  connect["profile"] = browser.profile_dir.string();
  connect["channel"] = channel;
  connect["headless"] = false;
  std::string method = "connect";
  json::Value sent = std::move(connect);
  auto reply = co_await ask(services, std::move(method), std::move(sent));
  // A run that finds the browser closed reconnects it on the channel that last connected.
  if (reply) {
    std::lock_guard guard(browser.mode_lock);
    browser.channel = channel;
  }
  co_return reply;
}

async::Task<Result<json::Value>> browser_disconnect(Context context) {
  auto services = context.services;
  if (!services::lock_service(services->run_control)) {
    co_return Error::coded(kRefused, service::text::kStopBeforeDisconnect);
  }
  std::string method = "disconnect";
  json::Value empty = json::Object();
  co_return co_await ask(services, std::move(method), std::move(empty));
}

async::Task<Result<json::Value>> browser_observe(Context context) {
  auto services = context.services;
  if (!services::lock_service(services->run_control)) co_return rpc::service_error("browser_preview_busy");
  std::string method = "observe";
  json::Value empty = json::Object();
  co_return co_await ask(services, std::move(method), std::move(empty));
}

}  // namespace kovra::runtime::transport::handlers
