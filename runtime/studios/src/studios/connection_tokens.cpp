// Renewing an OAuth connection's access token, and its requests with one retry after a 401.

#include "kovra/runtime/studios/connection_tokens.hpp"

#include <limits>

#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/store/studio_connections.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/studio_connections/fetch_request.hpp"
#include "kovra/studio_connections/oauth_token_request.hpp"
#include "kovra/studio_connections/secrets.hpp"
#include "kovra/studio_connections/token_send.hpp"

namespace kovra::runtime::studios {
namespace {

namespace oauth = studio_oauth;


// The get_string calls further down rely on this test. An empty string still counts as text.
bool record_has_text(const json::Value& record, std::string_view name) {
  const auto* value = json::member(record, name);
  return value != nullptr && value->is_string();
}

// Due from 60 s before `expires_at`; a record without an integer expiry is renewed only by force.
bool token_is_due(const json::Value& record, std::int64_t now) {
  const auto* expires = json::member(record, "expires_at");
  if (expires == nullptr || !expires->is_int64()) return false;
  const std::int64_t at = expires->get_int64();
  // The subtraction is clamped so that an expiry near the smallest int64 can't overflow. With the
  // 60 s margin, an expires_at of 1000 gives 940: at 939 the token is still used, at 940 it is
  // due.
  const std::int64_t from =
      at < std::numeric_limits<std::int64_t>::min() + kTokenRefreshMargin ? std::numeric_limits<std::int64_t>::min()
                                                                          : at - kTokenRefreshMargin;
  return now >= from;
}

// A token missing on either side counts as different, which renew_locked takes as a sign that the
// stored record has changed.
bool same_access_token_text(const json::Value& stored, const json::Value& held) {
  const auto* a = json::member(stored, "access_token");
  const auto* b = json::member(held, "access_token");
  return a != nullptr && b != nullptr && *a == *b;
}

async::Task<Result<json::Value>> token_vault(std::shared_ptr<mcp::McpService> vault, std::string op, std::string name,
                                             json::Value value) {
  // The null test sits here so that renew_locked can pass service->mcp as it is, for the read and
  // for the save.
  if (!vault) co_return Error::coded("mcp_vault_unavailable");
  auto calling = mcp::vault_call(std::move(vault), std::move(op), std::move(name), std::move(value));
  co_return co_await std::move(calling);
}

// The connection can no longer be renewed: it reads as not configured until the person signs in
// again. The vault record stays; the next sign-in overwrites it.
async::Task<Result<void>> forget_configured(std::shared_ptr<services::RuntimeServices> services,
                                            std::string install_id, std::string key) {
  // The job owns copies of both strings, so it doesn't depend on this coroutine's parameters when
  // the store runs it.
  auto job = [install_id, key](store::Store::Locked& store) {
    return store::studio_connections::set_configured(store.connection(), install_id, key, false);
  };
  auto deleting = store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(job));
  co_return co_await std::move(deleting);
}

// Empties the caller's refresh_token, which must not be used afterwards. That is why renew_locked
// takes the previous token from the stored record again once the answer is there.
oauth::FormFields refresh_fields(std::string& refresh_token, const std::string& client_id,
                                 const std::optional<std::string>& client_secret) {
  oauth::FormFields fields = {
      {"grant_type", "refresh_token"}, {"refresh_token", std::move(refresh_token)}, {"client_id", client_id}};
  crypto::wipe(refresh_token);
  // The field is left out entirely when the record has no client secret, as with public OAuth
  // clients.
  if (client_secret) fields.emplace_back("client_secret", *client_secret);
  return fields;
}

// Steps under the refresh lock: the vault read again, the token request and the vault write.
async::Task<Result<json::Value>> renew_locked(std::shared_ptr<StudioService> service,
                                              std::shared_ptr<services::RuntimeServices> services,
                                              std::string install_id, std::string key, std::string token_url,
                                              json::Value held, std::int64_t now) {
  // The same name serves the read and the save, so the renewed record replaces the one that was
  // read.
  const std::string name = studio_connections::secret_name(install_id, key);
  auto reading = token_vault(service->mcp, "studio.read", name, nullptr);
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::move(stored).error();
  // Another call may have renewed the token while this one waited for the lock. If A and B both
  // hold T1 and A saves T2, B reads T2 here, sees that it differs from T1 and returns it without a
  // request. Without this test B would renew a second time, and a server that rotates refresh
  // tokens could refuse it.
  if (!same_access_token_text(*stored, held)) co_return std::move(stored).value();
  // With no refresh token there is nothing to send, so the person has to sign in again. The
  // configured row isn't changed on this path.
  if (!record_has_text(*stored, "refresh_token")) co_return Error::coded("studio_connection_reauthorize");

  std::string refresh_token(json::member(*stored, "refresh_token")->get_string());
  const std::string client_id =
      record_has_text(*stored, "client_id") ? std::string(json::member(*stored, "client_id")->get_string()) : "";
  std::optional<std::string> client_secret;
  if (record_has_text(*stored, "client_secret"))
    client_secret = std::string(json::member(*stored, "client_secret")->get_string());

  auto client = service->http_client();
  if (!client) co_return std::move(client).error();
  auto requesting =
      oauth::request_token(std::move(token_url), refresh_fields(refresh_token, client_id, client_secret),
                           std::move(client).value(), services->blocking, async::CancellationToken());
  auto answer = co_await std::move(requesting);
  if (!answer) {
    // Only an outright refusal by the token endpoint marks the connection as not configured. Other
    // errors are returned as they are and leave the row alone, so a later call can try again.
    if (answer.error().code != oauth::kRefused) co_return std::move(answer).error();
    auto forgetting = forget_configured(services, install_id, key);
    auto forgotten = co_await std::move(forgetting);
    if (!forgotten) co_return std::move(forgotten).error();
    co_return Error::coded("studio_connection_reauthorize");
  }
  std::optional<std::string_view> secret;
  if (client_secret) secret = *client_secret;
  // This view points into `stored`, and `secret` points into client_secret; both owners must stay
  // unchanged until token_secret returns. The old refresh token is passed along because a token
  // answer may leave out a new one.
  const std::string_view previous = json::member(*stored, "refresh_token")->get_string();
  auto record = oauth::token_secret(*answer, now, client_id, secret, previous);
  if (!record) co_return std::move(record).error();
  // The record is copied into the save because it is also the return value. If the save fails, the
  // caller gets that error and not the new token, so no token is used that the vault doesn't hold.
  auto saving = token_vault(service->mcp, "studio.save", name, *record);
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::move(saved).error();
  co_return std::move(record).value();
}

}  // namespace

async::Task<Result<json::Value>> refresh_connection_token(std::shared_ptr<StudioService> service,
                                                          std::shared_ptr<services::RuntimeServices> services,
                                                          std::string install_id, std::string key,
                                                          std::string token_url, json::Value held, bool force) {
  // A held record without an access token means that no sign-in has been stored, so neither the
  // clock nor the lock is consulted.
  if (!record_has_text(held, "access_token")) co_return Error::coded("studio_connection_not_configured");
  const std::int64_t now = oauth::unix_now();
  // The common case returns the held record without taking the lock. With force set, the expiry is
  // ignored and the renewal goes ahead.
  if (!force && !token_is_due(held, now)) co_return held;
  // There is one lock for the whole service, so renewals of different connections also wait for
  // each other. The guard lives until renew_locked has finished, which keeps its read, request and
  // save together.
  auto holding = service->token_refresh_lock.hold();
  auto guard = co_await std::move(holding);
  auto renewing = renew_locked(service, std::move(services), std::move(install_id), std::move(key),
                               std::move(token_url), std::move(held), now);
  co_return co_await std::move(renewing);
}

async::Task<Result<json::Value>> fetch_oauth2(std::shared_ptr<StudioService> service,
                                              std::shared_ptr<services::RuntimeServices> services,
                                              std::shared_ptr<const studio_connections::HttpClient> client,
                                              std::string install_id, studio_contract::ConnectionDecl connection,
                                              studio_connections::FetchRequest request, json::Value held,
                                              bool configured, async::CancellationToken cancel) {
  const auto* declared = std::get_if<studio_contract::Oauth2Connection>(&connection.value);
  if (declared == nullptr) co_return Error::coded("studio_connection_kind");
  // The record a refused renewal kept stays unused until the next sign-in overwrites it: the
  // page shows the connection as not configured and asks for that sign-in, and so does the core.
  if (!configured && record_has_text(held, "access_token")) co_return Error::coded("studio_connection_reauthorize");
  // `declared` points into `connection`, which the last send moves away; the copies don't depend
  // on it.
  const std::string token_url = declared->token_url;
  const std::string key = declared->key;

  // This first pass isn't forced: it renews only a token that is due and otherwise hands back the
  // held record.
  auto refreshing = refresh_connection_token(service, services, install_id, key, token_url, std::move(held), false);
  auto record = co_await std::move(refreshing);
  if (!record) co_return std::move(record).error();
  // The client, connection and request are passed without a move because a retry may need them
  // again.
  auto sending = studio_connections::send_with_token(client, services->blocking, connection, request, *record, cancel);
  auto answer = co_await std::move(sending);
  // A failed send leaves `status` null, so it isn't taken for a 401 and its error is returned
  // unchanged below.
  const auto* status = answer ? answer->as_object().if_contains("status") : nullptr;
  const bool refused = status != nullptr && status->is_int64() && status->get_int64() == 401;
  // Without a refresh token a retry couldn't differ from the first attempt, so the 401 itself goes
  // back to the caller.
  if (!refused || !record_has_text(*record, "refresh_token")) co_return answer;

  // Forced, because the server refused a token that may not look expired by its expires_at. The
  // refused record is passed as the held one, so renew_locked can tell whether another call has
  // already replaced it.
  auto forcing =
      refresh_connection_token(service, services, install_id, key, token_url, std::move(record).value(), true);
  auto renewed = co_await std::move(forcing);
  if (!renewed) co_return std::move(renewed).error();
  auto retrying = studio_connections::send_with_token(std::move(client), services->blocking, std::move(connection),
                                                      std::move(request),
                                                      std::move(renewed).value(), std::move(cancel));
  // The second answer is final, even if it is another 401, so one fetch sends at most two requests
  // to the service.
  co_return co_await std::move(retrying);
}

}  // namespace kovra::runtime::studios
