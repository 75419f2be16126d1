// The browser pane service's one request operation and its small state operations.

#include "kovra/runtime/services/browser_service.hpp"

#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/tools_common/device_error.hpp"

namespace kovra::runtime::services::browser {
namespace {

using ServicesPtr = std::shared_ptr<RuntimeServices>;

// Routes a browser request to the pane, the extension or a dedicated worker process, whichever the
// current mode selects. A request first passes the capability check if it acts or observes, then
// drops stored pages it may make stale, and only then reaches its target; a successful observe
// stores the new page under the conversation's key. The worker is started by the first request
// that needs it, and its requests run one at a time. Mode, pages, worker readiness and the
// worker's end each have their own lock, so reading state does not wait for a worker request.
bool forgets_pages(std::string_view method) {
  return method == "act" || method == "disconnect" || method == "observe" || method == "connect";
}

// In pane mode only the conversation's own page goes. The extension and the worker are not told
// the conversation, so a request to them, or one without a conversation, drops the pages of all
// conversations.
void forget_stale_pages(BrowserService& service, bool has_pane, const std::optional<std::string>& conversation) {
  if (has_pane && conversation) {
    std::lock_guard guard(service.pages_lock);
    service.pages.erase(*conversation);
    return;
  }
  clear_pages(service);
}

void keep_observed(BrowserService& service, std::string_view method, const std::string& key,
                   const Result<json::Value>& reply) {
  // The old page was dropped before the request, so a failed observe leaves no page instead of a
  // stale one.
  if (method == "observe" && reply) store_page(service, key, *reply);
}

async::Task<Result<json::Value>> pane_request(std::shared_ptr<BrowserService> service, tools_browser::Extension pane,
                                              std::string method, json::Value params,
                                              std::optional<std::string> conversation, std::string key) {
  // Answered here: nothing is sent to the pane and its readiness is not awaited.
  if (method == "disconnect") co_return not_connected("pane");
  const bool ready = co_await pane.ready();
  if (!ready) {
    // For a question about the state, an absent pane is an answer; for other methods it is an
    // error.
    if (method == "status" || method == "connect") co_return not_connected("pane");
    co_return rpc::service_error("browser_pane_unavailable");
  }
  json::Object wrapped;
  wrapped["conversation_id"] = conversation ? json::Value(*conversation) : json::Value(nullptr);
  wrapped["input"] = std::move(params);
  // The pane is sent "status" for a connect, while the original method name still decides below
  // whether the reply is stored.
  std::string sent = method == "connect" ? std::string("status") : method;
  auto reply = co_await pane.request(std::move(sent), std::move(wrapped));
  keep_observed(*service, method, key, reply);
  co_return reply;
}

async::Task<Result<json::Value>> extension_request(std::shared_ptr<BrowserService> service, std::string method,
                                                   json::Value params, std::string key) {
  // The extension must be set: open() fills it before it hands the service out.
  auto extension = *service->extension;
  if (method == "disconnect") {
    co_await extension.close();
    co_return not_connected("extension");
  }
  std::string sent = method == "connect" ? std::string("status") : method;
  auto reply = co_await extension.request(std::move(sent), std::move(params));
  keep_observed(*service, method, key, reply);
  co_return reply;
}

async::Task<Result<json::Value>> worker_request(std::shared_ptr<BrowserService> service, std::string method,
                                                json::Value params, std::string key) {
  // Held until the request ends, waits included, so two first requests cannot both start a worker.
  auto guard = co_await service->worker_lock.hold();
  if (!service->worker) {
    // Disconnecting does not start a worker just to stop it; other methods, "status" included, do
    // start one.
    if (method == "disconnect") co_return not_connected("dedicated");
    auto started = tools_browser::Browser::spawn(service->node_path, service->worker_script, service->executor,
                                                 service->clock);
    if (!started) co_return std::move(started).error();
    {
      // A lock apart from the worker's, so recovery_readiness can read this while a request is
      // running.
      std::lock_guard readiness(service->worker_readiness_lock);
      service->worker_readiness = (*started)->readiness();
    }
    // The service may have been ended while the worker was starting; keep_worker has then told the
    // new worker to end.
    if (!keep_worker(*service, std::move(*started))) {
      co_return Error::coded("browser_worker_stopped", tools_browser::text::kWorkerStopped);
    }
  }
  auto worker = service->worker;
  auto reply = co_await worker->request(method, std::move(params));
  keep_observed(*service, method, key, reply);
  // A rejection comes from a worker that still works, so it stays. Any other error counts as a
  // broken worker.
  if (reply || tools_common::device_error::Rejected::from(reply.error())) co_return reply;
  // A broken worker is replaced by the next request, once its end is confirmed.
  auto stopped = co_await worker->shutdown();
  // If the shutdown fails, its error replaces the request's and the worker stays in its place, so
  // no second one is started beside it.
  if (!stopped) co_return std::move(stopped).error();
  (void)keep_worker(*service, nullptr);
  // The request that broke the worker gets its own error back; it is not tried again here.
  co_return reply;
}

}  // namespace

Result<std::shared_ptr<BrowserService>> open(const std::filesystem::path& data_dir,
                                             std::vector<std::string> extension_origins, std::string node_path,
                                             std::string worker_script, async::Executor executor,
                                             bool browser_on) {
  // Only the two listeners are opened here, and a failure of either fails the whole call. The
  // worker waits for its first request.
  auto service = std::make_shared<BrowserService>();
  service->profile_dir = data_dir / "browser-profile";
  service->node_path = std::move(node_path);
  service->worker_script = std::move(worker_script);
  service->executor = executor;
  service->clock = async::steady_clock(executor);
  KOVRA_TRY(auto extension, tools_browser::Extension::listen(data_dir / "bridge", std::move(extension_origins),
                                                             executor, service->clock, {}, browser_on));
  service->extension = std::move(extension);
  KOVRA_TRY(auto pane, tools_browser::Extension::listen(data_dir / "pane", {std::string(kPaneOrigin)}, executor,
                                                        service->clock, {}, browser_on));
  service->pane = std::move(pane);
  return service;
}

// Checking for the end and storing the worker happen under one lock, so a worker started during
// end_worker is ended by one side or the other. An empty pointer is stored even after the end,
// which clears the place.
bool keep_worker(BrowserService& service, std::shared_ptr<tools_browser::Browser> worker) {
  std::lock_guard guard(service.worker_end_lock);
  if (service.worker_ended && worker) {
    worker->end_now();
    return false;
  }
  service.worker = std::move(worker);
  return true;
}

void end_worker(BrowserService& service) {
  // Does not take the lock that worker requests hold, so it can end a worker in the middle of a
  // request. The mark set here makes keep_worker refuse any later worker.
  std::lock_guard guard(service.worker_end_lock);
  service.worker_ended = true;
  if (service.worker) service.worker->end_now();
}

void take_browser_links(BrowserService& service, bool browser_on) {
  if (service.extension) service.extension->take_links(browser_on);
  if (service.pane) service.pane->take_links(browser_on);
}

json::Value not_connected(std::string_view mode) { return json::Object{{"connected", false}, {"mode", mode}}; }

std::optional<tools_browser::Extension> pane(BrowserService& service) {
  if (!service.pane) return std::nullopt;
  std::lock_guard guard(service.mode_lock);
  if (service.mode != "pane") return std::nullopt;
  // The caller gets its own copy, so a request already routed to the pane stays with it when the
  // mode changes.
  return service.pane;
}

bool uses_extension(BrowserService& service) {
  std::lock_guard guard(service.mode_lock);
  return service.mode == "extension";
}

std::optional<std::vector<json::Value>> extension_sessions(BrowserService& service) {
  // No value means another mode is in use; an empty list means extension mode without an
  // extension.
  if (!uses_extension(service)) return std::nullopt;
  if (!service.extension) return std::vector<json::Value>{};
  return service.extension->reported_capabilities();
}

void set_mode(BrowserService& service, std::string mode) {
  std::lock_guard guard(service.mode_lock);
  service.mode = std::move(mode);
}

namespace {

// The id of the first tab of the page that is marked active; none unless that id is a text.
std::optional<std::string> active_tab(const std::optional<json::Value>& page) {
  if (!page || !page->is_object()) return std::nullopt;
  const auto* tabs = page->as_object().if_contains("tabs");
  if (tabs == nullptr || !tabs->is_array()) return std::nullopt;
  for (const auto& tab : tabs->as_array()) {
    const auto* object = tab.if_object();
    if (object == nullptr) continue;
    const auto* active = object->if_contains("active");
    if (active == nullptr || !active->is_bool() || !active->get_bool()) continue;
    const auto* id = object->if_contains("id");
    // The search ends at the first active tab: with an active tab of id 7 followed by an active
    // one of id "b", the result is none, not "b".
    if (id == nullptr || !id->is_string()) return std::nullopt;
    return std::string(id->get_string());
  }
  return std::nullopt;
}

}  // namespace

tools_browser::Readiness recovery_readiness(BrowserService& service, const std::string& conversation) {
  if (auto attached = pane(service)) {
    auto readiness = attached->readiness().snapshot();
    // The tab comes from the last stored observation, so it is none once a request has dropped
    // that page.
    readiness.tab_id = active_tab(stored_page(service, conversation));
    return readiness;
  }
  // Extension mode without an extension falls through to the worker's readiness.
  if (uses_extension(service) && service.extension) return service.extension->readiness().snapshot();
  std::lock_guard guard(service.worker_readiness_lock);
  return service.worker_readiness.snapshot();
}

void clear_pages(BrowserService& service) {
  std::lock_guard guard(service.pages_lock);
  service.pages.clear();
}

void store_page(BrowserService& service, const std::string& key, std::optional<json::Value> page) {
  std::lock_guard guard(service.pages_lock);
  // Storing no page removes the entry, so a key that is present always has a page.
  if (page) {
    service.pages[key] = std::move(*page);
  } else {
    service.pages.erase(key);
  }
}

std::optional<json::Value> stored_page(BrowserService& service, const std::string& key) {
  std::lock_guard guard(service.pages_lock);
  auto found = service.pages.find(key);
  if (found == service.pages.end()) return std::nullopt;
  return found->second;
}

std::optional<Error> capability_disabled(bool browser, bool computer, std::string_view tool) {
  const bool browser_tool = tool == "browser_observe" || tool == "browser_action";
  const bool desktop_tool = tool == "desktop_observe" || tool == "desktop_action";
  // Each switch governs its own pair of tools: with the browser off and the computer on,
  // "browser_action" is refused and "desktop_action" passes, as does a tool of neither pair.
  if ((browser_tool && !browser) || (desktop_tool && !computer)) {
    return agent_core::invocation::RejectedBeforeDispatch{"capability_disabled", std::string(text::kCapabilityDisabled),
                                                          nullptr}
        .error();
  }
  return std::nullopt;
}

async::Task<Result<bool>> browser_enabled(ServicesPtr services) {
  auto read = [](store::Store::Locked& store) -> Result<bool> { return store.state().capabilities.browser; };
  auto work = store::run_job(store_jobs(*services), store::JobKind::read, std::move(read));
  co_return co_await std::move(work);
}

async::Task<Result<json::Value>> handle(ServicesPtr services, std::string method, json::Value params,
                                        std::optional<std::string> conversation) {
  auto service = services->browser;
  if (!service) co_return not_connected("dedicated");
  // Status, connect and disconnect skip this check, so they still work with the capability off.
  if (method == "act" || method == "observe") {
    auto enabled = co_await browser_enabled(services);
    if (!enabled) co_return std::move(enabled).error();
    // Only browser tools are named here, so the computer switch is passed as on and plays no part.
    if (auto refused = capability_disabled(*enabled, true, method == "act" ? "browser_action" : "browser_observe")) {
      co_return std::move(*refused);
    }
  }
  auto the_pane = pane(*service);
  // Done before the request goes out, so a page that an action is changing is not read from the
  // store meanwhile.
  if (forgets_pages(method)) forget_stale_pages(*service, the_pane.has_value(), conversation);
  // Taken before the conversation is moved into the pane's request below.
  std::string key = conversation.value_or(std::string());
  if (the_pane) {
    co_return co_await pane_request(service, *the_pane, std::move(method), std::move(params), std::move(conversation),
                                    std::move(key));
  }
  if (uses_extension(*service)) {
    co_return co_await extension_request(service, std::move(method), std::move(params), std::move(key));
  }
  co_return co_await worker_request(service, std::move(method), std::move(params), std::move(key));
}

async::Task<json::Value> status(ServicesPtr services) {
  std::string method = "status";
  json::Value params = json::Object();
  std::optional<std::string> conversation;
  auto reply = co_await handle(std::move(services), std::move(method), std::move(params), std::move(conversation));
  // Every failure becomes a plain "not connected" answer, so the caller has no error to handle.
  if (!reply) co_return not_connected("dedicated");
  co_return std::move(*reply);
}

}  // namespace kovra::runtime::services::browser
