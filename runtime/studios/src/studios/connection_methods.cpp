// Configuring and clearing a Studio's connections.

#include "kovra/runtime/studios/connection_methods.hpp"

#include <utility>

#include "kovra/base/crypto.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/store/studio_connections.hpp"
#include "kovra/runtime/studios/install_lookup.hpp"
#include "kovra/runtime/studios/studio_events.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/studio_connections/secrets.hpp"

namespace kovra::runtime::studios {
namespace {

using Services = std::shared_ptr<services::RuntimeServices>;

// Marks the row and tells the desktop app; the vault already holds the change.
async::Task<Result<json::Value>> record_change(Services services, std::string install_id, std::string key,
                                               bool configured) {
  // Nothing here touches the vault. The callers save or clear there first and hold the install
  // lock while this coroutine runs, so the row and the event follow a vault change that has
  // already succeeded.
  auto jobs = services::store_jobs(*services);
  // The key is moved into the job because nothing below needs it, while install_id is copied
  // because the event still carries it.
  auto marking = store::run_job(
      jobs, store::JobKind::transaction, [install_id, key = std::move(key), configured](store::Store::Locked& store) {
        return store::studio_connections::set_configured(store.connection(), install_id, key, configured);
      });
  // A failed transaction returns here, so no event announces a change that the row doesn't show.
  KOVRA_CO_TRY_VOID(co_await std::move(marking));
  json::Object data;
  data["id"] = install_id;
  data["connections"] = true;
  auto publishing = publish_studio_event(std::move(jobs), kStudioChanged, std::move(data));
  co_await std::move(publishing);
  json::Object reply;
  reply["configured"] = configured;
  co_return json::Value(std::move(reply));
}

}  // namespace

async::Task<Result<json::Value>> set_connection(std::shared_ptr<StudioService> service, Services services,
                                                protocol::StudioConnectionParams params) {
  // The secret is moved into one local string that can be wiped by name. A request without a
  // secret becomes an empty string and goes through check_secret like any other value.
  std::string secret = params.secret ? std::move(*params.secret) : std::string();
  params.secret.reset();
  // Under the install lock, so an uninstall never runs between the check and the save.
  auto holding = service->install_lock.hold();
  auto held = co_await std::move(holding);
  auto finding = require_connection(services, params.id, params.key);
  auto connection = co_await std::move(finding);
  // The three refusals share one branch so that the secret is wiped once, before whichever error
  // is returned. The tests short-circuit in this order: the connection must be found before its
  // kind is read, and only an API key connection gets its secret checked.
  if (!connection || !std::holds_alternative<studio_contract::ApiKeyConnection>(connection->value) ||
      !studio_connections::check_secret(secret)) {
    crypto::wipe(secret);
    if (!connection) co_return std::move(connection).error();
    if (!std::holds_alternative<studio_contract::ApiKeyConnection>(connection->value)) {
      co_return Error::coded("studio_connection_kind");
    }
    co_return Error::coded("studio_connection_secret_invalid");
  }
  if (!service->mcp) co_return Error::coded("mcp_vault_unavailable");
  json::Object value;
  value["secret"] = secret;
  // The JSON object now holds its own copy, so the local string can be wiped; nothing below may
  // read it.
  crypto::wipe(secret);
  auto saving = mcp::vault_call(service->mcp, "studio.save", studio_connections::secret_name(params.id, params.key),
                                json::Value(std::move(value)));
  // The vault comes before the row: if the save fails, the connection isn't marked as configured
  // without a stored secret.
  KOVRA_CO_TRY_VOID(co_await std::move(saving));
  auto recording = record_change(std::move(services), params.id, params.key, true);
  // The lock in `held` is released only when the coroutine ends, so it covers the row update and
  // the event too.
  co_return co_await std::move(recording);
}

async::Task<Result<json::Value>> clear_connection(std::shared_ptr<StudioService> service, Services services,
                                                  protocol::StudioConnectionParams params) {
  auto holding = service->install_lock.hold();
  auto held = co_await std::move(holding);
  auto finding = require_connection(services, params.id, params.key);
  // Only the lookup's error matters here. The kind isn't tested, so API key and OAuth connections
  // are cleared by the same path.
  KOVRA_CO_TRY_VOID(co_await std::move(finding));
  // A sign-in still in progress for this key is cancelled before the vault entry is cleared, so
  // that it doesn't go on to store a record for a connection the person has just cleared.
  service->cancel_pending_authorization(params.id, std::string_view(params.key));
  if (!service->mcp) co_return Error::coded("mcp_vault_unavailable");
  auto clearing = mcp::vault_call(service->mcp, "studio.clear", studio_connections::secret_name(params.id, params.key),
                                  nullptr);
  KOVRA_CO_TRY_VOID(co_await std::move(clearing));
  // This is reached only after the vault call succeeded; a failed clear leaves the row marked as
  // configured.
  auto recording = record_change(std::move(services), params.id, params.key, false);
  co_return co_await std::move(recording);
}

}  // namespace kovra::runtime::studios
