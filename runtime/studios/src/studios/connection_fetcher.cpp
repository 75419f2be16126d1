// The fetch handler of Studio cores' outside requests.

#include "kovra/runtime/studios/connection_fetcher.hpp"

#include <map>
#include <optional>
#include <utility>

#include "kovra/base/crypto.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/store/studio_connections.hpp"
#include "kovra/runtime/studios/connection_tokens.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/settings_store.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/studio_connections/connection_lookup.hpp"
#include "kovra/studio_connections/error_text.hpp"
#include "kovra/studio_connections/fetch_send.hpp"
#include "kovra/studio_connections/secrets.hpp"
#include "kovra/studio_contract/localized_text.hpp"

namespace kovra::runtime::studios {
namespace {

namespace conn = studio_connections;
using tools_mcp::RpcError;
using tools_mcp::ServerAnswer;

// Answers the fetch requests that Studio cores send to the host. ConnectionFetcher::handle spawns
// fetch, which checks the server name and method, reads the install, its configured connections
// and the language in one store job, and passes the request to fetch_declared. That step checks
// the request, reads the vault record and sends by API key or OAuth. Its errors stay coded until
// fetch words them in the person's language. CheckTimeFetcher answers at once with a refusal
// instead.
constexpr std::string_view kServerPrefix = "studio-";

// What step 4 reads: the install, its configured connections and the person's language.
struct FetchContext {
  std::optional<InstalledStudio> install;
  std::map<std::string, std::string> configured;
  bool english = false;
};

// Host failures and failed fetches all share this JSON-RPC code, so only the message tells them
// apart.
RpcError internal(std::string message) { return RpcError{-32603, std::move(message)}; }

// Every method other than exactly GET or HEAD counts as a write, so a method added later is
// treated as one by default. The comparison is case-sensitive: "get" would count as a write.
bool is_write(std::string_view method) { return method != "GET" && method != "HEAD"; }

// Whether a call of an action that writes is in progress for the install.
bool write_running(StudioService& service, const std::string& install_id) {
  std::lock_guard guard(service.core_usage.lock());
  const auto* usage = service.core_usage.find(install_id);
  // An install without a usage entry has no write in progress. The entry is read under the usage
  // lock, because the pointer from find refers to shared state.
  return usage != nullptr && usage->writes > 0;
}

// Overwrites the vault value's key text before the value is released.
void wipe_secret(json::Value& held) {
  auto* object = held.if_object();
  auto* secret = object != nullptr ? object->if_contains("secret") : nullptr;
  if (secret != nullptr && secret->is_string())
    crypto::cleanse(secret->get_string().data(), secret->get_string().size());
}

// The api_key branch: the key from the vault value, injected, sent, hidden from the answer.
async::Task<Result<json::Value>> fetch_api_key(std::shared_ptr<const conn::HttpClient> client, async::Executor blocking,
                                               studio_contract::ConnectionDecl connection, conn::CheckedRequest checked,
                                               json::Value held, async::CancellationToken cancel) {
  const auto* object = held.if_object();
  const auto* secret = object != nullptr ? object->if_contains("secret") : nullptr;
  if (secret == nullptr || !secret->is_string()) co_return Error::coded("studio_connection_not_configured");
  // The key must be copied before the wipe, because wipe_secret overwrites the very text it is
  // copied from. From here on this string is the copy to look after.
  std::string key(secret->get_string());
  wipe_secret(held);
  // The build resolves the host (getaddrinfo blocks), so it runs on the blocking pool.
  auto building = async::run_blocking(std::move(blocking),
                                      [&] { return conn::build_request(*client, connection, checked, key); });
  auto built = co_await std::move(building);
  if (!built) {
    // On failure the key is still owned here and is wiped before returning. On success it moves
    // into the list handed to perform_fetch, so there is no wipe on that path.
    crypto::wipe(key);
    co_return std::move(built).error();
  }
  std::vector<std::string> secrets;
  secrets.push_back(std::move(key));
  auto sending = conn::perform_fetch(std::move(*built), std::move(secrets), std::move(cancel));
  co_return co_await std::move(sending);
}

// Steps 5 to 14, whose failures are worded for the core.
async::Task<Result<json::Value>> fetch_declared(std::shared_ptr<StudioService> service,
                                                std::shared_ptr<services::RuntimeServices> services,
                                                InstalledStudio install, std::map<std::string, std::string> configured,
                                                conn::FetchRequest request, async::CancellationToken cancel) {
  const auto* found = studio_connections::find_connection(install.manifest.connections, request.connection);
  if (found == nullptr) co_return Error::coded("studio_connection_unknown");
  const studio_contract::ConnectionDecl connection = *found;
  KOVRA_CO_TRY(auto checked, conn::check_request(connection, request));
  // Checked before the vault is read, so a refused write never loads the secret. A POST while the
  // install's write count is 0 ends here; a GET goes on whatever the count is.
  if (is_write(checked.method) && !write_running(*service, install.id)) {
    co_return Error::coded("studio_connection_read_only_action");
  }
  // The record name combines install id and connection key, so two Studios that use the same
  // connection key have separate lookups.
  const std::string record = conn::secret_name(install.id, connection.key());
  KOVRA_CO_TRY(auto client, service->http_client());
  if (!service->mcp) co_return Error::coded("mcp_vault_unavailable");
  auto reading = mcp::vault_call(service->mcp, "studio.read", record, nullptr);
  KOVRA_CO_TRY(json::Value held, co_await std::move(reading));
  if (std::holds_alternative<studio_contract::ApiKeyConnection>(connection.value)) {
    auto sending = fetch_api_key(std::move(client), services->blocking, connection, std::move(checked),
                                 std::move(held), std::move(cancel));
    co_return co_await std::move(sending);
  }
  // Every connection that is not an API key one arrives here and is handled as OAuth, so a further
  // alternative in the variant would need its own branch above. This path takes the original
  // request, not the checked form.
  const bool is_configured = configured.count(connection.key()) > 0;
  auto sending = fetch_oauth2(std::move(service), std::move(services), std::move(client), install.id, connection,
                              std::move(request), std::move(held), is_configured, std::move(cancel));
  co_return co_await std::move(sending);
}

}  // namespace

async::Task<ServerAnswer> fetch(std::weak_ptr<StudioService> weak_service,
                                std::weak_ptr<services::RuntimeServices> weak_services, std::string server,
                                std::string method, json::Value params, async::CancellationToken cancel) {
  if (!server.starts_with(kServerPrefix)) co_return RpcError{-32601, method};
  // The rest of the server name is the install id: "studio-notes" gives "notes".
  std::string install_id = server.substr(kServerPrefix.size());
  // The weak pointers are locked once, and the strong ones then keep both services alive while the
  // fetch runs. If either is already gone, the core gets an error.
  auto service = weak_service.lock();
  auto services = weak_services.lock();
  if (!service || !services) co_return internal("studio_host_unavailable");
  if (method != kFetchMethod) co_return RpcError{-32601, method};

  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read,
                                [install_id](store::Store::Locked& store) -> Result<FetchContext> {
                                  FetchContext context;
                                  KOVRA_TRY(context.install, get_install(store.connection(), install_id));
                                  KOVRA_TRY(context.configured,
                                            store::studio_connections::list_configured(store.connection(), install_id));
                                  // Unlike the two reads above, a failed environment load does not
                                  // fail the job; the wording just stays non-English.
                                  auto environment = studios::load_environment(store.connection());
                                  context.english = environment && environment->locale == protocol::StudioLocale::en;
                                  return context;
                                });
  auto context = co_await std::move(reading);
  if (!context) co_return internal(context.error().message);
  if (!context->install) co_return internal("studio_not_installed");
  const bool english = context->english;

  auto request = conn::FetchRequest::from_value(params);
  if (!request) co_return internal(conn::error_text(Error::coded(conn::kRequestInvalid), english, ""));
  const InstalledStudio& install = *context->install;
  const auto* named = studio_connections::find_connection(install.manifest.connections, request->connection);
  // Taken before the request is moved away below, since the error wording needs it afterwards. A
  // connection the manifest does not declare has no title, so the key from the request is shown
  // instead.
  const std::string name =
      named != nullptr ? studio_contract::localized_pick(named->title(), english) : request->connection;

  auto answering = fetch_declared(std::move(service), std::move(services), install,
                                  std::move(context->configured), std::move(*request), std::move(cancel));
  auto answered = co_await std::move(answering);
  if (!answered) co_return internal(conn::error_text(answered.error(), english, name));
  co_return std::move(*answered);
}

ConnectionFetcher::ConnectionFetcher(std::weak_ptr<StudioService> service,
                                     std::weak_ptr<services::RuntimeServices> services, async::Executor executor)
    : service_(std::move(service)), services_(std::move(services)), executor_(std::move(executor)) {}

void ConnectionFetcher::handle(const std::string& connection_id, const std::string& method, const json::Value& params,
                               async::CancellationToken cancel, tools_mcp::ServerReply reply) {
  // The coroutine lambda captures nothing and takes everything as parameters by value. Parameters
  // are kept in the coroutine frame, while captures would live in the closure object, which is
  // gone once handle returns.
  auto task = [](std::weak_ptr<StudioService> service, std::weak_ptr<services::RuntimeServices> services,
                 std::string server, std::string name, json::Value value, async::CancellationToken token,
                 tools_mcp::ServerReply answer) -> async::Task<void> {
    auto fetching = fetch(std::move(service), std::move(services), std::move(server), std::move(name),
                          std::move(value), std::move(token));
    answer(co_await std::move(fetching));
  };
  (void)async::spawn(executor_, task(service_, services_, connection_id, method, params, std::move(cancel),
                                        std::move(reply)));
}

void CheckTimeFetcher::handle(const std::string&, const std::string& method, const json::Value&,
                              async::CancellationToken, tools_mcp::ServerReply reply) {
  // Replies before returning, without a task or a store read. Methods other than the fetch method
  // get the same unknown-method code as in fetch.
  if (method != kFetchMethod) return reply(RpcError{-32601, method});
  reply(RpcError{-32603, std::string(kCheckTimeRefusal)});
}

void install_connection_fetcher(const std::shared_ptr<services::RuntimeServices>& services,
                                const std::shared_ptr<StudioService>& service) {
  if (!service->mcp) return;
  // The fetcher holds weak pointers, because the catalog that will own it is reached through the
  // service itself; strong ones would let the two keep each other alive.
  auto fetcher = std::make_shared<ConnectionFetcher>(service, services, service->mcp->executor);
  // The catalog is changed under its own lock, held until the function returns.
  std::lock_guard guard(service->mcp->catalog_lock);
  service->mcp->catalog.set_server_requests(std::move(fetcher));
}

}  // namespace kovra::runtime::studios
