// One connection attempt, its failure codes and the refresh of a connected server's tools.

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "http_transport.hpp"
#include "kovra/base/ascii.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/platform/core_sandbox.hpp"
#include "kovra/tools_mcp/connection.hpp"

namespace kovra::tools_mcp {
namespace {

constexpr auto kSettleTimeout = std::chrono::seconds(5);

bool is_code_text(std::string_view text) {
  if (text.size() < 4 || text.size() > 80 || !text.starts_with("mcp_")) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool auth_status(const Error& error) {
  if (!error.params) return false;
  const auto* status = error.params->if_contains("http_status");
  return status != nullptr && status->is_int64() && (status->as_int64() == 401 || status->as_int64() == 403);
}

PreparedCommand prepare_command(const TransportConfig::Stdio& stdio, const ResolvedSecrets& secrets) {
  PreparedCommand command;
  command.program = stdio.command;
  command.args = stdio.args;
  command.cwd = stdio.cwd;
  command.env = compose_environment(stdio, secrets);
  return command;
}

// The secret headers with names compared without letter case: of two that differ only in case,
// the later in byte order wins.
HttpSettings http_settings(const std::string& endpoint, const ResolvedSecrets& secrets) {
  HttpSettings settings;
  settings.endpoint = endpoint;
  if (secrets.bearer) settings.bearer = std::string(secrets.bearer->view());
  std::map<std::string, std::pair<std::string, std::string>> by_lower;
  for (const auto& [name, value] : secrets.headers) {
    by_lower[ascii::to_lower(name)] = {name, std::string(value.view())};
  }
  for (auto& [lower, entry] : by_lower) settings.headers.emplace(std::move(entry.first), std::move(entry.second));
  return settings;
}

async::Task<Result<crypto::SecretBuffer>> access_token(std::shared_ptr<oauth::AuthorizationClient> client) {
  auto asking = client->access_token();
  co_return co_await std::move(asking);
}

// The access token of every request of a connection that signs in with OAuth: a long-lived
// connection outlives its first token, so each request asks the authorization client, which
// refreshes a token about to expire. The client lives on the executor; requests run on threads
// of their own, so they ask one at a time and wait there.
std::function<Result<std::string>(const std::atomic<bool>&)> authorizer(
    std::shared_ptr<oauth::AuthorizationClient> client, async::Executor executor) {
  auto serial = std::make_shared<std::mutex>();
  return [client = std::move(client), executor = std::move(executor), serial](const std::atomic<bool>& closed)
             -> Result<std::string> {
    std::lock_guard one_at_a_time(*serial);
    auto handle = async::spawn(executor, access_token(client));
    std::optional<async::Joined<Result<crypto::SecretBuffer>>> joined;
    while (!joined && !closed.load()) joined = handle.join_blocking(std::chrono::milliseconds(100));
    if (!joined || !joined->ok() || !joined->value()) return Error::coded(code::kAuthenticationRequired);
    return std::string(joined->value()->view());
  };
}

// A server answers in order, so its answer to a ping comes after what it announced on taking up the
// session: an SDK server registers the tools the client's capabilities allow once it is told the
// handshake is done, and announces them. Any answer will do, an error too; a server that never
// answers holds the connection no longer than `kSettleTimeout`.
async::Task<void> announcements_received(std::shared_ptr<Session> session, async::CancellationToken token) {
  auto asking = session->request("ping", std::nullopt, kSettleTimeout, std::move(token));
  co_await std::move(asking);
}

async::Task<Result<std::shared_ptr<ServerBinding>>> open_session(ConnectAttempt attempt, ClientEvents events,
                                                                 ResolvedSecrets secrets,
                                                                 async::CancellationToken token,
                                                                 std::shared_ptr<const async::Clock> clock) {
  const auto* stdio = attempt.config.transport.stdio();
  std::unique_ptr<Transport> launched;
  if (stdio == nullptr) {
    const std::string& endpoint = attempt.config.transport.http()->endpoint;
    KOVRA_CO_TRY_VOID(validate_endpoint(endpoint));
    auto settings = http_settings(endpoint, secrets);
    if (secrets.authorization) {
      // A client shared with another holder would let two connections refresh one token.
      if (secrets.authorization.use_count() > 1) co_return Error::coded(code::kOAuthManagerInUse);
      auto asking = access_token(secrets.authorization);
      if (auto first = co_await std::move(asking); !first) co_return Error::coded(code::kAuthenticationRequired);
      settings.authorize = authorizer(std::move(secrets.authorization), co_await boost::asio::this_coro::executor);
    }
    KOVRA_CO_TRY(launched, open_http_transport(std::move(settings)));
  } else {
    if (stdio->cwd.empty() || stdio->cwd.front() != '/') co_return Error::coded(code::kCwdInvalid);
    if (stdio->command.empty() || stdio->command.find_first_of("\r\n") != std::string::npos) {
      co_return Error::coded(code::kCommandInvalid);
    }
    KOVRA_CO_TRY(launched, attempt.launcher->launch(prepare_command(*stdio, secrets)));
  }
  auto session = Session::start(std::move(launched), events, clock);
  auto shaking = session->handshake(token);
  if (auto shaken = co_await std::move(shaking); !shaken) co_return std::move(shaken).error();
  auto settling = announcements_received(session, token);
  co_await std::move(settling);
  // A change announced before the listing is asked for is in the listing; one announced after it
  // may not be, so it stays marked and the next run's refresh lists the server again.
  session->events().take_tools_changed();
  auto collecting = collect_tools(attempt.identity, attempt.config, session, attempt.trusted_annotations, token);
  auto tools = co_await std::move(collecting);
  if (!tools) co_return std::move(tools).error();  // dropping the session ends the server
  auto binding = std::make_shared<ServerBinding>();
  binding->config = attempt.config;
  binding->tools = std::move(*tools);
  binding->events = std::move(events);
  binding->session = std::move(session);
  co_return binding;
}

// Runs `work` against the caller's token and a deadline: cancellation first, then the work, then
// the deadline. A stopped body is told through its own token and dropped.
template <class T>
async::Task<Result<T>> bounded(async::Task<Result<T>> work, async::CancellationToken body,
                               async::CancellationToken cancel, std::shared_ptr<const async::Clock> clock,
                               std::optional<Error::Code> cancelled_code, Error::Code timeout_code) {
  auto handle = async::spawn(co_await boost::asio::this_coro::executor, std::move(work));
  const auto deadline = async::after(clock->now(), kConnectTimeout);
  {
    async::detail::TokenSource cancelled(cancel);
    async::detail::SleepSource elapsed(*clock, deadline);
    async::detail::Wait wait;
    wait.arm(cancelled);
    wait.arm(handle.source());
    wait.arm(elapsed);
    co_await wait.fired();
  }
  if (cancelled_code && cancel.is_cancelled()) {
    body.cancel();
    co_return Error::coded(*cancelled_code);
  }
  if (handle.finished()) {
    auto joined = co_await handle.join();
    if (!joined.ok()) co_return Error::coded(code::kConnectionFailed);
    co_return std::move(joined).value();
  }
  body.cancel();
  co_return Error::coded(timeout_code);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> compose_environment(const TransportConfig::Stdio& stdio,
                                                                     const ResolvedSecrets& secrets) {
  std::vector<std::pair<std::string, std::string>> env;
  for (auto name : kInheritedEnvironment) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) env.emplace_back(key, value);
  }
  for (const auto& [name, value] : stdio.env) env.emplace_back(name, value);
  for (const auto& [name, value] : secrets.env) env.emplace_back(name, std::string(value.view()));
  return env;
}

Error connection_error(const Error& error) {
  if (is_code_text(error.message)) return error;
  // A core the sandbox cannot start is no failure of the connection: its code says what to mend.
  if (error.code == platform::kSandboxUnavailable) return Error::coded(platform::kSandboxUnavailable);
  if (auth_status(error)) return Error::coded(code::kAuthenticationRequired);
  return Error::coded(code::kConnectionFailed);
}

async::Task<Result<ConnectedServer>> connect(ConnectAttempt attempt, ResolvedSecrets secrets,
                                             async::CancellationToken cancel,
                                             std::shared_ptr<const async::Clock> clock) {
  if (secrets.oauth) {
    bool header = false;
    for (const auto& [name, value] : secrets.headers) {
      header = header || ascii::equals_ignoring_case(name, "authorization");
    }
    if (secrets.bearer || header) co_return Error::coded(code::kAuthorizationConflict);
  }
  std::optional<std::pair<std::string, std::shared_ptr<ServerRequests>>> handler;
  if (attempt.server_requests) handler.emplace(attempt.config.id, attempt.server_requests);
  ClientEvents events(std::move(handler));
  async::CancellationToken body;
  const std::string identity = attempt.identity;
  const std::string attempt_id = attempt.attempt_id;
  auto opening = open_session(std::move(attempt), std::move(events), std::move(secrets), body, clock);
  auto racing = bounded<std::shared_ptr<ServerBinding>>(std::move(opening), body, cancel, clock,
                                                        Error::Code(code::kConnectionCancelled),
                                                        code::kConnectionTimeout);
  auto opened = co_await std::move(racing);
  if (!opened) {
    const auto& failure = opened.error();
    if (failure.code == code::kConnectionCancelled || failure.code == code::kConnectionTimeout) {
      co_return std::move(opened).error();
    }
    co_return connection_error(failure);
  }
  co_return ConnectedServer{identity, attempt_id, std::move(*opened)};
}

async::Task<Result<std::vector<CatalogTool>>> refresh_tools(CatalogRefresh job,
                                                            std::shared_ptr<const async::Clock> clock) {
  async::CancellationToken body;
  auto collecting = collect_tools(job.identity, job.config, job.session, job.trusted_annotations, body);
  auto racing = bounded<std::vector<CatalogTool>>(std::move(collecting), body, async::CancellationToken(), clock,
                                                  std::nullopt, code::kConnectionTimeout);
  co_return co_await std::move(racing);
}

}  // namespace kovra::tools_mcp
