// Vault requests: a `secret_request` line out, the `mcp.secret.resolve` answer back.

#include <boost/asio/this_coro.hpp>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/host_contract/vault_answers.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/tools_mcp/config.hpp"

namespace kovra::runtime::mcp {

// Sends a vault request to the app as an output line and waits for the answer that arrives through
// resolve_secret. The two meet in the vault_waiters map, keyed by a fresh nonce: vault_call
// registers a waiter, and resolve_secret removes it, stores the answer and sets its event.
// vault_lock guards the map, while each waiter's own lock guards its answer and closed flag. The
// waiter must be registered before the line is written, or a quick answer would find nobody.
async::Task<Result<json::Value>> vault_call(std::shared_ptr<McpService> service, std::string op,
                                            std::string record, json::Value value) {
  const std::string nonce = uuid::v4();
  auto waiter = std::make_shared<VaultWaiter>();
  {
    std::lock_guard guard(service->state.vault_lock);
    auto& slot = service->state.vault_waiters[nonce];
    // A waiter already under this nonce is marked closed and woken, so it ends with
    // mcp_vault_closed instead of running to its deadline.
    if (slot) {
      std::lock_guard closing(slot->lock);
      slot->closed = true;
      slot->ready.set();
    }
    slot = waiter;
  }
  json::Object request;
  request["nonce"] = nonce;
  request["op"] = op;
  request["connection_id"] = record;
  request["value"] = std::move(value);
  json::Object line;
  line["secret_request"] = std::move(request);
  rpc::write_line(line);

  const auto clock = async::steady_clock(co_await boost::asio::this_coro::executor);
  const auto deadline = async::after(clock->now(), service->limits.vault);
  {
    async::detail::SleepSource elapsed(*clock, deadline);
    async::detail::Wait wait;
    wait.arm(waiter->ready);
    wait.arm(elapsed);
    co_await wait.fired();
  }
  {
    std::lock_guard guard(service->state.vault_lock);
    auto it = service->state.vault_waiters.find(nonce);
    // Removes the entry only if it is still this call's waiter. After an answer it is already
    // gone, and a replacement must not be erased.
    if (it != service->state.vault_waiters.end() && it->second == waiter) service->state.vault_waiters.erase(it);
  }
  std::optional<json::Value> answer;
  bool closed = false;
  {
    std::lock_guard guard(waiter->lock);
    answer = std::move(waiter->answer);
    closed = waiter->closed;
  }
  // An answer that came with the deadline still wins.
  if (!answer) co_return closed ? Error::coded("mcp_vault_closed") : Error::coded("mcp_vault_timeout");
  const auto& params = answer->as_object();
  const auto* ok_member = params.if_contains("ok");
  // Only a literal true counts as success; a missing or non-boolean ok is treated as a refusal.
  if (ok_member == nullptr || !ok_member->is_bool() || !ok_member->as_bool()) {
    co_return Error::coded("mcp_vault_unavailable");
  }
  const auto* result = params.if_contains("value");
  // A success without a value yields JSON null, not an error.
  co_return result != nullptr ? *result : json::Value(nullptr);
}

Result<json::Value> resolve_secret(McpService& service, const json::Value& params) {
  std::shared_ptr<VaultWaiter> waiter;
  {
    std::lock_guard guard(service.state.vault_lock);
    auto read = host_contract::SecretResolve::from_value(params);
    if (!read) return Error::coded("secret_resolve", read.error().message);
    auto it = service.state.vault_waiters.find(read->nonce);
    if (it != service.state.vault_waiters.end()) {
      // Taking the waiter out of the map means a second answer with the same nonce finds nothing.
      // It still gets the same empty reply as the first.
      waiter = std::move(it->second);
      service.state.vault_waiters.erase(it);
    }
  }
  if (waiter) {
    {
      std::lock_guard guard(waiter->lock);
      // The answer is stored before the event is set, so the woken call finds it.
      if (!waiter->answer) waiter->answer = params;
    }
    waiter->ready.set();
  }
  return json::Value(json::Object{});
}

}  // namespace kovra::runtime::mcp
