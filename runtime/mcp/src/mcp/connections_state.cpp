// Per-connection locks, generations and pending sign-ins of the MCP connection service.

#include "kovra/runtime/mcp/mcp_service.hpp"

namespace kovra::runtime::mcp {

// The generation moves before the cancel, so work woken by the cancel already finds its
// credentials outdated. The token is cancelled outside the lock, so what that sets off can take
// `sign_ins_lock` itself.
void McpConnectionsState::invalidate_connection(const std::string& id) {
  {
    std::lock_guard guard(generations_lock);
    ++generations[id];
  }
  std::optional<async::CancellationToken> pending;
  {
    std::lock_guard guard(sign_ins_lock);
    if (auto it = pending_sign_ins.find(id); it != pending_sign_ins.end()) {
      pending = std::move(it->second);
      pending_sign_ins.erase(it);
    }
  }
  if (pending) pending->cancel();
}

void McpConnectionsState::invalidate_all_connections() {
  {
    std::lock_guard guard(generations_lock);
    // Ids missing from the map need no raise: `generation` adds an id when it is first asked for,
    // so nobody holds a number for them.
    for (auto& [id, generation] : generations) ++generation;
  }
  std::map<std::string, async::CancellationToken> pending;
  {
    std::lock_guard guard(sign_ins_lock);
    pending.swap(pending_sign_ins);
  }
  for (auto& [id, token] : pending) token.cancel();
}

std::uint64_t McpConnectionsState::generation(const std::string& id) {
  std::lock_guard guard(generations_lock);
  // An unknown id is added at 0.
  return generations[id];
}

std::shared_ptr<ConnectionLock> McpConnectionsState::lock_of(const std::string& id) {
  std::lock_guard guard(locks_lock);
  auto& lock = connection_locks[id];
  if (!lock) lock = std::make_shared<ConnectionLock>();
  return lock;
}

}  // namespace kovra::runtime::mcp
