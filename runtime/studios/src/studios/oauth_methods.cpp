// Starting and completing a connection's sign-in.

#include "kovra/runtime/studios/oauth_methods.hpp"

#include <boost/asio/this_coro.hpp>

#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/store/studio_connections.hpp"
#include "kovra/runtime/studios/install_lookup.hpp"
#include "kovra/runtime/studios/oauth_listener.hpp"
#include "kovra/runtime/studios/studio_events.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/studio_connections/connection_lookup.hpp"
#include "kovra/studio_connections/secrets.hpp"

namespace kovra::runtime::studios {
namespace {

namespace oauth = studio_oauth;

// Carries a connection's sign-in through two calls. authorize_connection starts the redirect
// listener, replies with the address to open and leaves a PendingAuthorization in the service's
// single slot; complete_connection takes it out, waits for the listener's outcome and stores the
// tokens. With one slot, a newer sign-in displaces an older one, whichever install it belongs to.
// The slot is read and changed under pending_authorization_lock, which is never held across a
// co_await.
std::optional<std::string_view> optional_text_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The pending sign-in of this install and key, taken out of the slot; any other stays.
std::optional<PendingAuthorization> take_pending(StudioService& service, const std::string& install_id,
                                                 const std::string& key) {
  std::lock_guard held(service.pending_authorization_lock);
  auto& slot = service.pending_authorization;
  if (!slot || slot->install_id != install_id || slot->key != key) return std::nullopt;
  // Emptying the slot makes a sign-in completable once: a second call for the same install and key
  // finds nothing and reports that none was started.
  return std::exchange(slot, std::nullopt);
}

// The token record stored and the connection marked, under the install lock and only while the
// install still exists and declares the key.
async::Task<Result<void>> save_tokens(std::shared_ptr<StudioService> service,
                                      std::shared_ptr<services::RuntimeServices> services, std::string install_id,
                                      std::string key, json::Value record) {
  // `held` stays in the frame to the end, so the check, the vault save and the mark all happen
  // under one hold of the lock.
  auto holding = service->install_lock.hold();
  auto held = co_await std::move(holding);
  // Asked again although authorize_connection already did, because the install may have been
  // removed or changed while the user was signing in.
  auto checking = require_connection(services, install_id, key);
  auto declared = co_await std::move(checking);
  if (!declared) co_return std::move(declared).error();
  if (!service->mcp) co_return Error::coded("mcp_vault_unavailable");
  // The vault comes before the mark, so a record the vault refused does not leave the connection
  // marked as configured.
  auto saving = mcp::vault_call(service->mcp, "studio.save", studio_connections::secret_name(install_id, key),
                                std::move(record));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::move(saved).error();
  auto job = [install_id, key](store::Store::Locked& store) {
    return store::studio_connections::set_configured(store.connection(), install_id, key, true);
  };
  auto marking = store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(job));
  co_return co_await std::move(marking);
}

}  // namespace

async::Task<Result<json::Value>> authorize_connection(std::shared_ptr<StudioService> service,
                                                      std::shared_ptr<services::RuntimeServices> services,
                                                      protocol::StudioConnectionAuthorize params) {
  auto finding = require_connection(services, params.id, params.key);
  auto declared = co_await std::move(finding);
  if (!declared) co_return std::move(declared).error();
  auto begun = oauth::begin_authorization(*declared, optional_text_view(params.client_id),
                                          optional_text_view(params.client_secret));
  if (!begun) co_return std::move(begun).error();
  // Shared because the listener task needs it for the exchange while this call still reads the
  // authorization address from it.
  auto start = std::make_shared<const oauth::AuthorizationStart>(std::move(begun).value());

  // An earlier sign-in listens on the same fixed port, so it is told to stop before the bind. Its
  // listener closes on its own strand a little later, which the repeated bind attempts allow for.
  service->cancel_pending_authorization("");
  const async::Executor executor = co_await boost::asio::this_coro::executor;
  auto binding = bind_oauth_listener(executor, service->clock);
  auto listener = co_await std::move(binding);
  if (!listener) co_return std::move(listener).error();
  auto client = service->http_client();
  // The listener has not been handed to a task yet, so it is closed here to give the port back.
  if (!client) {
    (*listener)->close();
    co_return std::move(client).error();
  }

  async::CancellationToken cancel;
  auto outcome = std::make_shared<AuthorizationOutcome>();
  const std::string& token_url = std::get<studio_contract::Oauth2Connection>(declared->value).token_url;
  start_oauth_listener_task(std::move(listener).value(), start, token_url, std::move(client).value(),
                            services->blocking, cancel, outcome, service->clock);
  std::optional<PendingAuthorization> replaced;
  {
    std::lock_guard held(service->pending_authorization_lock);
    // Another authorize call may have filled the slot while this one waited for the port. The
    // exchange hands that entry back instead of losing it, so that its listener task can be
    // stopped.
    replaced = std::exchange(service->pending_authorization,
                             PendingAuthorization{params.id, params.key, cancel, std::move(outcome)});
  }
  // Done after the lock is released, so nothing the cancellation sets off runs while the slot is
  // locked.
  if (replaced) replaced->cancel.cancel();
  json::Object reply;
  reply.emplace("authorization_url", start->authorization_url);
  reply.emplace("redirect_uri", oauth::kRedirectUri);
  co_return json::Value(std::move(reply));
}

async::Task<Result<json::Value>> complete_connection(std::shared_ptr<StudioService> service,
                                                     std::shared_ptr<services::RuntimeServices> services,
                                                     protocol::StudioConnectionParams params) {
  auto pending = take_pending(*service, params.id, params.key);
  if (!pending) co_return Error::coded("studio_oauth_not_started");
  async::CancellationToken limit;
  // This limit runs from the complete call, while the listener's own, of the same length, began
  // earlier. The listener therefore normally reports its timeout first, and this one covers the
  // case where no outcome arrives.
  const auto timer = service->clock->schedule(async::after(service->clock->now(), kOauthWaitLimit),
                                              [limit] { limit.cancel(); });
  auto receiving = pending->outcome->receive(limit);
  auto outcome = co_await std::move(receiving);
  timer->cancel();
  if (!outcome) {
    // The entry has already left the slot, so a later sign-in could not find it to cancel;
    // stopping the listener task falls to this call.
    pending->cancel.cancel();
    co_return Error::coded("studio_oauth_timeout");
  }
  // Two layers: the outer one told whether something was received, this one whether the sign-in
  // itself succeeded.
  if (!*outcome) co_return std::move(*outcome).error();

  auto saving = save_tokens(service, services, params.id, params.key, std::move(**outcome));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::move(saved).error();
  json::Object changed;
  changed.emplace("id", params.id);
  changed.emplace("connections", true);
  auto publishing = publish_studio_event(services::store_jobs(*services), kStudioChanged, std::move(changed));
  // The result is not looked at: the tokens are stored by now, and an event that fails to go out
  // does not turn the reply into a failure.
  co_await std::move(publishing);
  json::Object reply;
  reply.emplace("configured", true);
  co_return json::Value(std::move(reply));
}

}  // namespace kovra::runtime::studios
