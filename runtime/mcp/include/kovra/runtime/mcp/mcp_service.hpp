#pragma once
// The person's MCP servers: the runtime's one catalog, the shared record of the connection service
// (vault waiters, per-connection locks, generations, pending sign-ins) and the methods that
// configure, connect and list servers. Also every vault request of the runtime.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/async/wait.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_mcp/catalog.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::mcp {

inline constexpr std::string_view kParamsInvalid = "Thông tin gửi tới runtime chưa hợp lệ.";
inline constexpr std::string_view kRunActive = "Chờ tác vụ hoàn tất trước khi đổi kết nối.";
inline constexpr auto kVaultTimeout = std::chrono::seconds(10);
inline constexpr auto kSignInTimeout = std::chrono::seconds(180);

// The long waits of the service: a tool call's wait for its answer, a sign-in's wait for the
// browser and a vault request's wait for the app. KOVRA_MCP_TEST_LIMITS
// ("call_ms=N,sign_in_ms=N,vault_ms=N") may shorten them in test builds.
struct McpLimits {
  std::chrono::milliseconds call_response = tools_mcp::kResponseTimeout;
  std::chrono::milliseconds sign_in = kSignInTimeout;
  std::chrono::milliseconds vault = kVaultTimeout;
  static McpLimits from_environment();
};

// One waiting vault request.
struct VaultWaiter {
  std::mutex lock;
  std::optional<json::Value> answer;
  bool closed = false;
  async::detail::Event ready;
};

// A lock a task may hold across waits: a single permit.
struct ConnectionLock {
  ConnectionLock() { permit.notify(); }
  async::Notify permit;
};

class ConnectionGuard {
 public:
  explicit ConnectionGuard(std::shared_ptr<ConnectionLock> lock) : lock_(std::move(lock)) {}
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard() { lock_->permit.notify(); }

 private:
  std::shared_ptr<ConnectionLock> lock_;
};

struct McpConnectionsState {
  std::mutex vault_lock;
  std::map<std::string, std::shared_ptr<VaultWaiter>> vault_waiters;
  std::mutex locks_lock;
  std::map<std::string, std::shared_ptr<ConnectionLock>> connection_locks;
  std::mutex generations_lock;
  std::map<std::string, std::uint64_t> generations;
  std::mutex sign_ins_lock;
  std::map<std::string, async::CancellationToken> pending_sign_ins;

  void invalidate_connection(const std::string& id);
  void invalidate_all_connections();
  std::uint64_t generation(const std::string& id);
  std::shared_ptr<ConnectionLock> lock_of(const std::string& id);
};

struct McpService {
  explicit McpService(async::Executor tasks) : executor(std::move(tasks)) {}

  // Held only around the catalog's own short operations, never across network or vault waits.
  std::mutex catalog_lock;
  tools_mcp::Catalog catalog;
  McpConnectionsState state;
  const McpLimits limits = McpLimits::from_environment();
  // Where refresh tasks run: the executor of the requests.
  const async::Executor executor;
  // Counts an agent's call into a Studio core in (its install id, whether the action writes) for
  // as long as the handle it gives lives, so the core is neither replaced nor stopped as idle under
  // the call; refuses it while the core is being replaced, before anything is sent. The Studio
  // layer, above this one, sets it once while the services are assembled.
  std::function<Result<std::shared_ptr<void>>(std::string install_id, bool writes)> studio_call_guard;
};

// One read or write in the app's vault: a `secret_request` line answered by
// `mcp.secret.resolve` within 10 seconds. Fails with mcp_vault_timeout, mcp_vault_closed or
// mcp_vault_unavailable.
async::Task<Result<json::Value>> vault_call(std::shared_ptr<McpService> service, std::string op,
                                            std::string record, json::Value value);

// The answer to a vault request: the waiter under its nonce takes the whole params object.
Result<json::Value> resolve_secret(McpService& service, const json::Value& params);

// The eleven methods the MCP service serves, one entry each; the value is the reply's result. The
// methods on one connection (get, add, update, enable, remove, connect, authenticate) are refused
// while a run is active, and run one at a time on their connection.
// Each takes the MCP service and the services record beside it.
using ServiceMethod = async::Task<Result<json::Value>> (*)(std::shared_ptr<McpService> service,
                                                           std::shared_ptr<services::RuntimeServices> services,
                                                           json::Value value);
async::Task<Result<json::Value>> handle_list(std::shared_ptr<McpService> service,
                                             std::shared_ptr<services::RuntimeServices> services, json::Value value);
async::Task<Result<json::Value>> handle_choose(std::shared_ptr<McpService> service,
                                               std::shared_ptr<services::RuntimeServices> services, json::Value value);
async::Task<Result<json::Value>> handle_get(std::shared_ptr<McpService> service,
                                            std::shared_ptr<services::RuntimeServices> services, json::Value value);
async::Task<Result<json::Value>> handle_add(std::shared_ptr<McpService> service,
                                            std::shared_ptr<services::RuntimeServices> services, json::Value value);
async::Task<Result<json::Value>> handle_update(std::shared_ptr<McpService> service,
                                               std::shared_ptr<services::RuntimeServices> services, json::Value value);
async::Task<Result<json::Value>> handle_enable(std::shared_ptr<McpService> service,
                                               std::shared_ptr<services::RuntimeServices> services, json::Value value);
async::Task<Result<json::Value>> handle_remove(std::shared_ptr<McpService> service,
                                               std::shared_ptr<services::RuntimeServices> services, json::Value value);
async::Task<Result<json::Value>> handle_connect(std::shared_ptr<McpService> service,
                                                std::shared_ptr<services::RuntimeServices> services, json::Value value);
async::Task<Result<json::Value>> handle_authenticate(std::shared_ptr<McpService> service,
                                                     std::shared_ptr<services::RuntimeServices> services,
                                                     json::Value value);
// The host methods: the account's identity, and the vault's answer to a vault request.
async::Task<Result<json::Value>> handle_account_session(std::shared_ptr<McpService> service,
                                                        std::shared_ptr<services::RuntimeServices> services,
                                                        json::Value value);
async::Task<Result<json::Value>> handle_secret_resolve(std::shared_ptr<McpService> service,
                                                       std::shared_ptr<services::RuntimeServices> services,
                                                       json::Value value);

// Re-lists the servers that announced a tool-list change among `tool_ids` (all when none) in
// detached tasks; a change is published as `mcp.changed`.
void refresh_changed(const std::shared_ptr<services::RuntimeServices>& services,
                     const std::shared_ptr<McpService>& service, std::optional<std::vector<std::string>> tool_ids);

}  // namespace kovra::runtime::mcp
