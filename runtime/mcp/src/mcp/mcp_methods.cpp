// The MCP methods: configuring servers (get, add, update, enable, remove), connecting them,
// listing them, choosing their tools, the account identity and the vault's answers.

#include <boost/asio/this_coro.hpp>

#include "credential_store.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/json_record.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/host_contract/account_session.hpp"
#include "kovra/runtime/mcp/chosen_tools.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/mcp/user_only.hpp"
#include "kovra/runtime/protocol/mcp_params_codecs.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/mcp_connections.hpp"
#include "kovra/tools_mcp/connection.hpp"
#include "sign_in.hpp"

namespace kovra::runtime::mcp {
namespace {

namespace records = store::mcp_connections;

using ServicesPtr = std::shared_ptr<services::RuntimeServices>;

constexpr std::string_view kMcpCode = "mcp";

template <class T>
Result<T> read_method_params(const json::Value& value) {
  // Scalars and null are refused before the typed read, and a failed typed read gives the same
  // code, so the caller learns that the params are invalid but not which member was.
  if (!value.is_object() && !value.is_array()) return Error::coded(kMcpCode, kParamsInvalid);
  auto read = json::read_value<T>(value);
  if (!read) return Error::coded(kMcpCode, kParamsInvalid);
  return read;
}

// Each statement on its own, in autocommit mode.
template <class F>
auto db_job(const ServicesPtr& services, F work) {
  // The work runs while the calling coroutine is suspended, so the callers capture ids and
  // payloads by value, and the closure is moved into the job.
  auto wrapped = [work = std::move(work)](store::Store::Locked& store) mutable { return work(store.connection()); };
  return store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(wrapped));
}

async::Task<Result<tools_mcp::ConnectionConfig>> load_connection_config(ServicesPtr services, std::string id) {
  auto reading = db_job(services, [id](sqlite::Database& db) { return records::payload(db, id); });
  auto payload = co_await std::move(reading);
  if (!payload) co_return std::move(payload).error();
  // Two different failures come out of here: the record could not be read, or its text is no valid
  // configuration.
  auto config = tools_mcp::read_config_text(*payload);
  if (!config) co_return std::move(config).error();
  co_return std::move(*config);
}

void disconnect(McpService& service, const std::string& id) {
  // The lock is held for this one call and for no wait, as everywhere in this code where the
  // catalog is used.
  std::lock_guard guard(service.catalog_lock);
  service.catalog.disconnect_now(id);
}

bool same_transport(const tools_mcp::TransportConfig& a, const tools_mcp::TransportConfig& b) { return a == b; }

// The order matters: the record is written and marked incomplete, the old connection is dropped,
// the vault gets the secrets, and the mark is lifted last. A failure after the marking leaves the
// record incomplete, and `enable` and `prepare` then refuse it until a save gets through. The
// caller must hold the connection.
async::Task<Result<json::Value>> save(ServicesPtr services, std::shared_ptr<McpService> service, std::string id,
                                      protocol::McpSaveParams request, bool update) {
  auto config = tools_mcp::read_config(request.config);
  if (!config) co_return std::move(config).error();
  KOVRA_CO_TRY_VOID(tools_mcp::validate_config(*config));
  auto loading = load_connection_config(services, id);
  auto stored = co_await std::move(loading);
  // Read before the record is overwritten. A configuration that could not be loaded counts as
  // changed, so `preserve` is true just for a known id whose transport is equal in every compared
  // member; a new endpoint, for instance, gives false.
  const bool preserve = stored && same_transport(stored->transport, config->transport);
  // Both fields are set here whatever the request carried, and the payload and the compared value
  // are taken after them, so the two describe the same configuration.
  config->credential_ref = id;
  config->revision = sha256_hex(tools_mcp::config_text(*config));
  const std::string payload = tools_mcp::config_text(*config);
  const json::Value value = tools_mcp::config_value(*config);
  if (update) {
    auto replacing =
        db_job(services, [id, payload](sqlite::Database& db) { return records::replace(db, id, payload); });
    auto changed = co_await std::move(replacing);
    if (!changed) co_return std::move(changed).error();
    // The count of changed records: 0 means that no record has this id, and an update does not
    // create one.
    if (*changed != 1) co_return Error::coded("mcp_not_found");
  } else {
    // Inserting and reading back happen in one job, and what the record then holds is compared
    // with the request. An add repeated with the same configuration can thus succeed, while a
    // record with other content under the id is a conflict.
    auto adding = db_job(services, [id, payload](sqlite::Database& db) -> Result<std::string> {
      KOVRA_TRY_VOID(records::insert(db, id, payload));
      return records::payload(db, id);
    });
    auto kept = co_await std::move(adding);
    if (!kept) co_return std::move(kept).error();
    auto parsed = json::parse(*kept);
    if (!parsed) co_return std::move(parsed).error();
    // Member order does not matter: objects compare by their members.
    if (*parsed != value) co_return Error::coded("mcp_operation_conflict");
  }
  auto marking = db_job(services, [id](sqlite::Database& db) {
    return records::set_status(db, id, "configuration_incomplete");
  });
  if (auto marked = co_await std::move(marking); !marked) co_return std::move(marked).error();
  // Done after the new record is stored: credential stores made for the old configuration are
  // refused from here on, and a sign-in still pending for it is cancelled.
  service->state.invalidate_connection(id);
  disconnect(*service, id);
  json::Object vault_value;
  // Tells the vault whether the transport stayed the same. Secrets that are absent or null are
  // sent as an empty object, so the vault value has both members in each case.
  vault_value["preserve"] = preserve;
  vault_value["secrets"] = request.secrets && !request.secrets->is_null() ? *request.secrets : json::Object{};
  auto configuring = vault_call(service, "configure", id, std::move(vault_value));
  if (auto configured = co_await std::move(configuring); !configured) co_return std::move(configured).error();
  // Reached once the vault has accepted the secrets. The status is "disconnected" because saving
  // does not connect; that takes a call of its own.
  auto finishing = db_job(services, [id](sqlite::Database& db) { return records::set_status(db, id, "disconnected"); });
  if (auto finished = co_await std::move(finishing); !finished) co_return std::move(finished).error();
  json::Object reply;
  reply["id"] = id;
  co_return json::Value(std::move(reply));
}

async::Task<Result<json::Value>> enable(ServicesPtr services, std::shared_ptr<McpService> service, std::string id,
                                        bool enabled) {
  auto loading = load_connection_config(services, id);
  auto config = co_await std::move(loading);
  if (!config) co_return std::move(config).error();
  auto asking = db_job(services, [id](sqlite::Database& db) { return records::incomplete(db, id); });
  auto incomplete = co_await std::move(asking);
  if (!incomplete) co_return std::move(incomplete).error();
  // Just enabling needs a complete configuration; an incomplete one can still be switched off.
  if (*incomplete && enabled) co_return Error::coded("mcp_configuration_incomplete");
  config->enabled = enabled;
  // Both directions drop the live connection, and enabling does not bring it back. As this comes
  // before the write, a failed write leaves the connection closed and the old flag stored.
  service->state.invalidate_connection(id);
  disconnect(*service, id);
  // The stored configuration is written back with the flag changed and its revision as it was,
  // since the revision is computed in `save` alone.
  auto writing = db_job(services, [id, payload = tools_mcp::config_text(*config)](sqlite::Database& db) {
    return records::set_payload(db, id, payload);
  });
  if (auto written = co_await std::move(writing); !written) co_return std::move(written).error();
  co_return json::Value(json::Object{});
}

// The record goes last. If the vault fails to clear the secrets, the record stays, marked as being
// removed, so there are no secrets left behind without a record that names them.
async::Task<Result<json::Value>> remove(ServicesPtr services, std::shared_ptr<McpService> service, std::string id) {
  auto marking = db_job(services, [id](sqlite::Database& db) { return records::mark_removing(db, id); });
  if (auto marked = co_await std::move(marking); !marked) co_return std::move(marked).error();
  service->state.invalidate_connection(id);
  disconnect(*service, id);
  auto clearing = vault_call(service, "clear", id, nullptr);
  if (auto cleared = co_await std::move(clearing); !cleared) co_return std::move(cleared).error();
  auto deleting = db_job(services, [id](sqlite::Database& db) { return records::remove(db, id); });
  if (auto deleted = co_await std::move(deleting); !deleted) co_return std::move(deleted).error();
  co_return json::Value(json::Object{});
}

// What connect and sign-in share: the stored configuration, complete and enabled, and its secrets.
struct Prepared {
  tools_mcp::ConnectionConfig config;
  json::Value secrets;
};

// The checks run from the cheapest to the vault request, so the secrets of an incomplete or
// disabled connection are not asked for. Incomplete is reported before disabled when both hold.
async::Task<Result<Prepared>> prepare(ServicesPtr services, std::shared_ptr<McpService> service, std::string id) {
  auto loading = load_connection_config(services, id);
  auto config = co_await std::move(loading);
  if (!config) co_return std::move(config).error();
  auto asking = db_job(services, [id](sqlite::Database& db) { return records::incomplete(db, id); });
  auto incomplete = co_await std::move(asking);
  if (!incomplete) co_return std::move(incomplete).error();
  if (*incomplete) co_return Error::coded("mcp_configuration_incomplete");
  if (!config->enabled) co_return Error::coded("mcp_connection_disabled");
  auto reading = vault_call(service, "read", id, nullptr);
  auto secrets = co_await std::move(reading);
  if (!secrets) co_return std::move(secrets).error();
  co_return Prepared{std::move(*config), std::move(*secrets)};
}

// The vault value read loosely: a member missing or of another type counts as absent.
tools_mcp::ResolvedSecrets resolved_secrets(const json::Value& vault) {
  tools_mcp::ResolvedSecrets out;
  const auto* object = vault.if_object();
  if (object == nullptr) return out;
  const auto* method = object->if_contains("auth_method");
  // OAuth excludes a fixed token: with `auth_method` "oauth" and a `token` of "abc", `oauth` is
  // true and `bearer` stays unset. Another method, or none, with the same token sets `bearer`.
  out.oauth = method != nullptr && method->is_string() && method->as_string() == "oauth";
  const auto* token = object->if_contains("token");
  if (!out.oauth && token != nullptr && token->is_string()) out.bearer = crypto::SecretBuffer(token->as_string());
  // Copies the text members of one map and skips the rest: `headers` of {"A": "x", "B": 1} gives
  // just A. A value that is no object gives an empty map.
  auto texts = [&](std::string_view member, std::map<std::string, crypto::SecretBuffer>& into) {
    const auto* map = object->if_contains(member);
    if (map == nullptr || !map->is_object()) return;
    for (const auto& entry : map->as_object()) {
      if (entry.value().is_string())
        into.emplace(std::string(entry.key()), crypto::SecretBuffer(entry.value().as_string()));
    }
  };
  texts("headers", out.headers);
  texts("env", out.env);
  return out;
}

// Connecting has three steps: `begin_connect` on the catalog, the connection itself without the
// catalog lock, and `finish_connect` with its result. The outcome is then written to the record as
// its status.
async::Task<Result<json::Value>> connect(ServicesPtr services, std::shared_ptr<McpService> service, std::string id) {
  auto preparing = prepare(services, service, id);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::move(prepared).error();
  auto secrets = resolved_secrets(prepared->secrets);
  if (secrets.oauth) {
    const auto* http = prepared->config.transport.http();
    // The stored credentials are loaded for an endpoint, which a transport without HTTP does not
    // have.
    if (http == nullptr) co_return Error::coded("mcp_oauth_http_required");
    auto loading = tools_mcp::oauth::load_credentials(connection_credential_store(service, id), http->endpoint);
    auto client = co_await std::move(loading);
    // Each reason for a failed load, be it the vault, an invalid record or a moved generation, is
    // reported as a sign-in being required.
    if (!client) co_return Error::coded("mcp_oauth_required");
    secrets.authorization = std::move(*client);
  }
  // The lambda bounds the guard to this one call. Held further, it would span the waits below,
  // block the other users of the catalog for as long as the server takes, and perhaps be released
  // on another thread.
  auto attempt = [&] {
    std::lock_guard guard(service->catalog_lock);
    return service->catalog.begin_connect(std::move(prepared->config));
  }();
  if (!attempt) co_return std::move(attempt).error();
  const auto clock = async::steady_clock(co_await boost::asio::this_coro::executor);
  // The token is a fresh one that nothing else here holds, so invalidating the connection does not
  // cancel this attempt.
  auto connecting = tools_mcp::connect(std::move(*attempt), std::move(secrets), async::CancellationToken(), clock);
  auto connected = co_await std::move(connecting);
  // A failed attempt keeps its own error and does not reach `finish_connect`.
  auto outcome = [&]() -> Result<json::Value> {
    if (!connected) return std::move(connected).error();
    std::lock_guard guard(service->catalog_lock);
    return service->catalog.finish_connect(std::move(*connected));
  }();
  const std::string_view status = outcome ? "connected" : "connection_failed";
  // The status is stored for a failed attempt too. If this write fails, its error is returned in
  // place of the outcome, even when the connection was made.
  auto writing = db_job(services, [id, status](sqlite::Database& db) { return records::set_status(db, id, status); });
  if (auto written = co_await std::move(writing); !written) co_return std::move(written).error();
  co_return outcome;
}

// Prepares the sign-in and replies with the address to open; `start_sign_in` takes over the rest
// and is not waited for. The connection's lock is therefore free again while the person signs in,
// and the pending token is how a later change stops it.
async::Task<Result<json::Value>> authenticate(ServicesPtr services, std::shared_ptr<McpService> service,
                                              std::string id) {
  auto preparing = prepare(services, service, id);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::move(prepared).error();
  if (prepared->config.transport.http() == nullptr) co_return Error::coded("mcp_oauth_http_required");
  // Cancels an earlier sign-in of this connection and moves its generation. It has to come before
  // the credential store is made below: the store takes the generation at its making and would
  // otherwise refuse its own results.
  service->state.invalidate_connection(id);
  disconnect(*service, id);
  async::CancellationToken token;
  {
    std::lock_guard guard(service->state.sign_ins_lock);
    // This copy lets `invalidate_connection` cancel the sign-in; the other goes to
    // `start_sign_in`. It is registered before the waits below, so a change of account during them
    // is seen too.
    service->state.pending_sign_ins.insert_or_assign(id, token);
  }
  // Opened before the authorization is prepared, because the redirect address it supplies is part
  // of the request.
  auto callback = open_callback_listener(co_await boost::asio::this_coro::executor);
  if (!callback) co_return std::move(callback).error();
  const std::string& endpoint = prepared->config.transport.http()->endpoint;
  auto loading = tools_mcp::oauth::load_credentials(connection_credential_store(service, id), endpoint);
  auto client = co_await std::move(loading);
  if (!client) co_return Error::coded("mcp_oauth_metadata_unavailable");
  // Stays empty unless the vault holds a text `client_id`, and is handed on in that form.
  std::optional<std::string> client_id;
  if (const auto* object = prepared->secrets.if_object()) {
    const auto* member = object->if_contains("client_id");
    if (member != nullptr && member->is_string()) client_id = std::string(member->as_string());
  }
  auto preparing_url = tools_mcp::oauth::prepare_authorization(*client, callback->redirect_uri, {}, client_id);
  auto url = co_await std::move(preparing_url);
  if (!url) co_return Error::coded("mcp_oauth_registration_failed");
  start_sign_in(id, std::move(*callback), std::move(*client), std::move(token), service->limits.sign_in);
  json::Object reply;
  reply["authorization_url"] = std::move(*url);
  co_return json::Value(std::move(reply));
}

// The first checks of a method on one connection: no run is active, and its params read.
template <class T>
Result<T> connection_params(const ServicesPtr& services, const json::Value& value) {
  // The service is locked just to see whether that works and is let go at once. The answer can be
  // outdated a moment later, which is why `hold_connection` asks again.
  if (!services::lock_service(services->run_control)) return Error::coded(kMcpCode, kRunActive);
  return read_method_params<T>(value);
}

// The id of a saved configuration, "" when it has none (which the UUID check then refuses).
std::string config_id(const protocol::McpSaveParams& read) {
  const auto* object = read.config.if_object();
  const auto* text = object != nullptr ? object->if_contains("id") : nullptr;
  if (text == nullptr || !text->is_string()) return {};
  return std::string(text->as_string());
}

// Then the id, the connection's lock and the run check again, as a run may have started meanwhile.
// The connection stays locked while the result lives.
async::Task<Result<std::unique_ptr<ConnectionGuard>>> hold_connection(ServicesPtr services, McpService& service,
                                                                      std::string id) {
  // Checked before `lock_of`, which would otherwise add a lock for each malformed id it is given.
  // The message quotes at most 64 characters: an id of 200 is cut to its first 64, and an empty
  // one adds nothing.
  if (!uuid::is_uuid(id)) co_return Error::coded(kMcpCode, "invalid UUID: " + std::string(id.substr(0, 64)));
  auto lock = service.state.lock_of(id);
  // The permit is waited for first and then handed to the guard. A return from the check below
  // destroys the guard and so lets the next caller in.
  co_await lock->permit.wait();
  auto held = std::make_unique<ConnectionGuard>(lock);
  if (!services::lock_service(services->run_control)) co_return Error::coded(kMcpCode, kRunActive);
  co_return held;
}

// A method on one saved connection: the first checks, the connection held for the method's
// length, then `work` with the params read.
template <class Params, class Work>
async::Task<Result<json::Value>> on_connection(std::shared_ptr<McpService> service, ServicesPtr services,
                                               json::Value value, Work work) {
  // Params are read before the wait for the connection, so a malformed request fails at once, even
  // while another method holds it.
  auto read = connection_params<Params>(services, value);
  if (!read) co_return std::move(read).error();
  auto holding = hold_connection(services, *service, read->connection_id);
  auto held = co_await std::move(holding);
  if (!held) co_return std::move(held).error();
  // `held` lives in this coroutine's frame until the awaited work has ended, so the work runs
  // under the lock from start to end. Returning the task without awaiting it would release the
  // connection early.
  auto working = work(std::move(services), std::move(service), std::move(*read));
  co_return co_await std::move(working);
}

// The same for the methods that take only the connection's id.
using ConnectionWork = async::Task<Result<json::Value>> (*)(ServicesPtr, std::shared_ptr<McpService>, std::string);
async::Task<Result<json::Value>> on_connection_id(std::shared_ptr<McpService> service, ServicesPtr services,
                                                  json::Value value, ConnectionWork work) {
  // Adapts a plain function: the lambda captures just the pointer and unpacks the id from the
  // params, while the checks and the lock are those of `on_connection`.
  return on_connection<protocol::ConnectionParams>(
      std::move(service), std::move(services), std::move(value),
      [work](ServicesPtr held, std::shared_ptr<McpService> mcp, protocol::ConnectionParams read) {
        return work(std::move(held), std::move(mcp), std::move(read.connection_id));
      });
}

async::Task<Result<json::Value>> stored_config(ServicesPtr services, std::string id) {
  auto loading = load_connection_config(std::move(services), std::move(id));
  auto config = co_await std::move(loading);
  if (!config) co_return std::move(config).error();
  co_return tools_mcp::config_value(*config);
}

// mcp.add and mcp.update.
async::Task<Result<json::Value>> save_method(std::shared_ptr<McpService> service, ServicesPtr services,
                                             json::Value value, bool update) {
  auto read = connection_params<protocol::McpSaveParams>(services, value);
  if (!read) co_return std::move(read).error();
  // Copied out first, because the params are moved into `save`. The id sits inside the
  // configuration here and not beside it, so `on_connection`, which reads a `connection_id`
  // member, does not fit.
  const std::string id = config_id(*read);
  auto holding = hold_connection(services, *service, id);
  auto held = co_await std::move(holding);
  if (!held) co_return std::move(held).error();
  auto saving = save(services, service, id, std::move(*read), update);
  co_return co_await std::move(saving);
}

// Joins two sources: the stored records decide which connections appear and in what order, and the
// catalog supplies the live status and tools. It takes neither the run check nor a connection's
// lock.
async::Task<Result<json::Value>> list(ServicesPtr services, std::shared_ptr<McpService> service) {
  auto reading = db_job(services, [](sqlite::Database& db) { return records::list(db); });
  auto rows = co_await std::move(reading);
  if (!rows) co_return std::move(rows).error();
  json::Value listing;
  {
    // The listing is copied out under the lock and searched without it. A connection opened or
    // closed after this shows its former state.
    std::lock_guard guard(service->catalog_lock);
    listing = service->catalog.list();
  }
  json::Array out;
  for (auto& row : *rows) {
    const json::Object* entry = nullptr;
    // A linear search per record; the first catalog entry with the same id is taken. A record
    // without an id finds none and is shown as not connected.
    if (const auto* id = row.if_contains("id")) {
      for (const auto& candidate : listing.as_array()) {
        if (candidate.as_object().at("id") == *id) {
          entry = &candidate.as_object();
          break;
        }
      }
    }
    // Copied before the member is overwritten below, since the choice there still needs the stored
    // text.
    const std::string stored(row.at("status").as_string());
    if (entry != nullptr) {
      row["status"] = entry->at("status");
      row["tools"] = entry->at("tools");
      row["tool_count"] = entry->at("tool_count");
    } else {
      const auto* on = row.if_contains("enabled");
      const bool disabled = on != nullptr && on->is_bool() && !on->as_bool();
      // Without a live entry the stored status counts just when it is "configuration_incomplete",
      // which also wins over disabled. A record stored as "connected" that has no catalog entry,
      // as after a disconnect, therefore shows "disconnected", or "disabled" when its `enabled` is
      // false.
      row["status"] = stored == "configuration_incomplete" ? "configuration_incomplete"
                      : disabled                           ? "disabled"
                                                           : "disconnected";
      row["tools"] = json::Array{};
      row["tool_count"] = 0;
    }
    out.emplace_back(std::move(row));
  }
  co_return json::Value(std::move(out));
}

// Lists the connections and works out which tools the chosen ones offer. The catalog is locked
// twice, so it may change in between; the ids come from the first look, and `selected` judges them
// against the second.
Result<json::Value> choose(McpService& service, const json::Value& value) {
  auto read = read_method_params<protocol::McpChooseParams>(value);
  if (!read) return std::move(read).error();
  json::Value listing;
  {
    std::lock_guard guard(service.catalog_lock);
    listing = service.catalog.list();
  }
  std::vector<std::string> ids;
  for (const auto& id : chosen_tool_ids(listing, read->connection_ids)) {
    // Drops the nulls that stand for tools without an id.
    if (id.is_string()) ids.emplace_back(id.get_string());
  }
  auto chosen = [&] {
    std::lock_guard guard(service.catalog_lock);
    return service.catalog.selected(ids);
  }();
  json::Array tool_ids;
  // A refused selection is not an error of the method: the reply then carries the listing with an
  // empty `tool_ids`.
  if (chosen) {
    for (const auto& tool : *chosen) {
      // Tools meant for the person's own page stay in `connections` but are left out of the ids.
      if (!is_user_only(tool.connection_id, tool.meta)) tool_ids.emplace_back(tool.id);
    }
  }
  json::Object reply;
  reply["connections"] = std::move(listing);
  reply["tool_ids"] = std::move(tool_ids);
  return json::Value(std::move(reply));
}

Result<json::Value> account_session(McpService& service, const json::Value& value) {
  auto read = host_contract::AccountSession::from_value(value);
  if (!read) return Error::coded("account_session", read.error().message);
  const std::string identity = read->identity.value_or("");
  // Held to the end, so nobody sees the catalog between the comparison and the new identity. The
  // state's own locks are taken inside this one; code that holds one of those must not take
  // `catalog_lock`, or the two could wait for each other.
  std::lock_guard guard(service.catalog_lock);
  // Compared before the new identity is set. Another account, or signing in or out, outdates the
  // credential stores of all connections and cancels their sign-ins; the same identity sent again
  // leaves them alone.
  if (service.catalog.identity() != identity) service.state.invalidate_all_connections();
  // Signing out resets the catalog even when it already was signed out.
  if (identity.empty()) service.catalog.reset();
  service.catalog.set_identity(identity);
  json::Object reply;
  // A missing identity was read as empty text above, so it gives false.
  reply["connected"] = !service.catalog.identity().empty();
  return json::Value(std::move(reply));
}

}  // namespace

// Takes no connection lock, since a method such as `save` holds one while it waits for the vault;
// an answer that needed the same lock could not get through.
async::Task<Result<json::Value>> handle_secret_resolve(std::shared_ptr<McpService> service, ServicesPtr,
                                                       json::Value value) {
  co_return resolve_secret(*service, value);
}

async::Task<Result<json::Value>> handle_account_session(std::shared_ptr<McpService> service, ServicesPtr,
                                                        json::Value value) {
  co_return account_session(*service, value);
}

// Allowed while a run is active, as `choose` makes no run check and leaves the stored records
// alone.
async::Task<Result<json::Value>> handle_choose(std::shared_ptr<McpService> service, ServicesPtr, json::Value value) {
  co_return choose(*service, value);
}

async::Task<Result<json::Value>> handle_list(std::shared_ptr<McpService> service, ServicesPtr services,
                                             json::Value /*params*/) {
  auto listing = list(services, service);
  co_return co_await std::move(listing);
}

// Unlike the list, this is refused during a run and waits for the connection, so it does not read
// a configuration in the middle of a save.
async::Task<Result<json::Value>> handle_get(std::shared_ptr<McpService> service, ServicesPtr services,
                                            json::Value value) {
  return on_connection<protocol::ConnectionParams>(
      std::move(service), std::move(services), std::move(value),
      [](ServicesPtr held, std::shared_ptr<McpService>, protocol::ConnectionParams read) {
        return stored_config(std::move(held), read.connection_id);
      });
}

// An add differs from an update in the write alone: it inserts and compares, where an update needs
// an existing record. Secrets, invalidation and status take the same path.
async::Task<Result<json::Value>> handle_add(std::shared_ptr<McpService> service, ServicesPtr services,
                                            json::Value value) {
  return save_method(std::move(service), std::move(services), std::move(value), false);
}

async::Task<Result<json::Value>> handle_update(std::shared_ptr<McpService> service, ServicesPtr services,
                                               json::Value value) {
  return save_method(std::move(service), std::move(services), std::move(value), true);
}

// Has its own lambda because the flag travels with the id, which `ConnectionWork` has no room for.
async::Task<Result<json::Value>> handle_enable(std::shared_ptr<McpService> service, ServicesPtr services,
                                               json::Value value) {
  return on_connection<protocol::ConnectionEnableParams>(
      std::move(service), std::move(services), std::move(value),
      [](ServicesPtr held, std::shared_ptr<McpService> mcp, protocol::ConnectionEnableParams read) {
        return enable(std::move(held), std::move(mcp), read.connection_id, read.enabled);
      });
}

async::Task<Result<json::Value>> handle_remove(std::shared_ptr<McpService> service, ServicesPtr services,
                                               json::Value value) {
  return on_connection_id(std::move(service), std::move(services), std::move(value), remove);
}

async::Task<Result<json::Value>> handle_connect(std::shared_ptr<McpService> service, ServicesPtr services,
                                                json::Value value) {
  return on_connection_id(std::move(service), std::move(services), std::move(value), connect);
}

async::Task<Result<json::Value>> handle_authenticate(std::shared_ptr<McpService> service, ServicesPtr services,
                                                     json::Value value) {
  return on_connection_id(std::move(service), std::move(services), std::move(value), authenticate);
}

}  // namespace kovra::runtime::mcp
